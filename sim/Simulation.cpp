#include "sim/Simulation.h"

#include <cstdlib>
#include <utility>

#include "Common/Update/Updater.h"
#include "platform/MidiServices.h"
#include "sim/QR7Device.h"
#include "sim/VirtualAdapter.h"
#include "support/Ini.h"
#include "support/Resources.h"

namespace velk::sim {
namespace {

// Room for a section name or value, as the engine reads them.
constexpr size_t kValueSize = 128;

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

std::string ReadValue(const std::string& section, const std::string& key,
                      const std::filesystem::path& ini)
{
    char value[kValueSize];
    ReadIniString(section.c_str(), key.c_str(), "", value, sizeof value, ini.c_str());
    return value;
}

std::string Quoted(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "'" : ", '") + name + "'";
    return text;
}

}  // namespace

std::vector<std::string> ListedModels(const std::filesystem::path& iniPath)
{
    const std::vector<std::string> keys = ReadIniKeys("midi", iniPath.string().c_str());
    std::vector<std::string> models;
    for (const std::string& key : keys)
        if (!ReadValue("midi", key, iniPath).empty())
            models.push_back(key);
    return models;
}

std::unique_ptr<Simulation> Simulation::Start(const std::filesystem::path& resources,
                                              const std::string& model, std::string* error,
                                              const Options& options)
{
    const std::filesystem::path ini = resources / kSettingsFileName;
    std::error_code status;
    if (!std::filesystem::is_regular_file(ini, status)) {
        *error = "No " + std::string(kSettingsFileName) + " in " + resources.string();
        return nullptr;
    }
    const std::vector<std::string> models = ListedModels(ini);
    std::string listed;
    for (const std::string& candidate : models)
        if (listed.empty() && SameName(candidate, model))
            listed = candidate;
    if (listed.empty()) {
        *error = "Unknown model '" + model + "': " + kSettingsFileName + " lists " +
                 (models.empty() ? std::string("none") : Quoted(models));
        return nullptr;
    }

    const std::string section = ReadValue("midi", listed, ini);
    const bool qr7 = ReadValue(section, "title", ini) == Updater::kQR7Title;
    std::shared_ptr<SimDevice> device;
    if (qr7) {
        device = std::make_shared<QR7Device>(options.firmware);
    } else {
        const std::string pid = ReadValue(section, "pid", ini);
        device = std::make_shared<StandardDevice>(
            options.productId.value_or(
                static_cast<uint16_t>(std::strtol(pid.c_str(), nullptr, 16) & 0xFFFF)),
            options.firmware);
    }

    auto midi = std::make_unique<VirtualMidi>(options.delivery, options.clock);
    midi->AttachDevice(listed, std::make_shared<VirtualAdapter>(device));
    SetMidiServices(midi.get());
    return std::unique_ptr<Simulation>(
        new Simulation(listed, qr7, std::move(midi), std::move(device)));
}

Simulation::Simulation(std::string model, bool qr7, std::unique_ptr<VirtualMidi> midi,
                       std::shared_ptr<SimDevice> device)
    : model_(std::move(model)), qr7_(qr7), midi_(std::move(midi)), device_(std::move(device))
{
}

Simulation::~Simulation()
{
    SetMidiServices(nullptr);
}

}  // namespace velk::sim
