/*
 * Loads the settings file into memory once with LoadIniFile, then walks the keys of its [midi]
 * section. Each key with a non-empty value names a device section, and that section's image name,
 * title, version, product id, minimum driver version and bundle id fill one ModelSettings. Find
 * and ListedNames only look at the stored list, so no lookup reads the file again.
 */
#include "Common/Update/Settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "support/Ini.h"

namespace velk {
namespace {

// No section name or value is read longer than this, terminator included.
constexpr size_t kValueSize = 128;

}  // namespace

Settings Settings::Read(const std::filesystem::path& iniPath, std::string* problem)
{
    // Every value comes from one reading: a file rewritten meanwhile cannot
    // mix two versions into one model.
    std::string ini;
    std::string unreadable;
    Settings settings;
    if (!LoadIniFile(iniPath.c_str(), &ini, &unreadable)) {
        if (problem)
            *problem = unreadable;
        return settings;
    }
    for (const std::string& key : ReadIniKeysIn(ini, "midi")) {
        ModelSettings model;
        model.midiName = key;
        char value[kValueSize];
        ReadIniStringIn(ini, "midi", key.c_str(), "", value, sizeof value);
        // A missing value reads as the "" fallback, so a missing value and an empty one both list
        // no model for this key.
        if (value[0] == '\0')
            continue;
        model.section = value;

        DeviceProfile& profile = model.profile;
        const char* section = model.section.c_str();
        // Values are cut to their fields; no value is read longer than 127.
        auto read = [&](const char* name, const char* fallback, char* field, size_t size) {
            // std::min keeps every read within kValueSize, even for a field declared larger; a
            // smaller field bounds the read to its own size.
            ReadIniStringIn(ini, section, name, fallback, field, std::min(size, kValueSize));
        };
        char pid[kValueSize];
        read("binfile", "", profile.binFileName, sizeof profile.binFileName);
        read("title", "Velk Firmware Update", profile.appTitle, sizeof profile.appTitle);
        read("version", "Unknown", profile.versionString, sizeof profile.versionString);
        read("pid", "", pid, sizeof pid);
        read("mindriver", "0.0.0", profile.minDriverVersion, sizeof profile.minDriverVersion);
        read("bundleid", "", profile.bundleID, sizeof profile.bundleID);
        // The pid is parsed as hexadecimal: "1a2b" and "0x1A2B" both give 0x1A2B. An empty or
        // non-hex value gives 0, and only the low 16 bits are kept.
        profile.PID = static_cast<uint16_t>(std::strtol(pid, nullptr, 16) & 0xFFFF);
        model.dialect = DialectOfTitle(profile.appTitle);
        settings.models_.push_back(std::move(model));
    }
    return settings;
}

// This is a linear search in list order, so if SameIniName treats two keys as equal, the first one
// listed wins.
const ModelSettings* Settings::Find(std::string_view name) const
{
    for (const ModelSettings& model : models_)
        if (SameIniName(model.midiName, name))
            return &model;
    return nullptr;
}

std::string Settings::ListedNames() const
{
    if (models_.empty())
        return "none";
    std::string text;
    for (const ModelSettings& model : models_)
        text += (text.empty() ? "'" : ", '") + model.midiName + "'";
    return text;
}

}  // namespace velk
