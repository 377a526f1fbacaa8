// The settings file (velk.ini) read once into a typed list of models. The
// byte-level reader of support/Ini.h does the reading; everything that needs
// a model (discovery, the simulations, the terminal program, the benchmark)
// looks it up here.
//
//   [midi]
//   <MIDI model name>=<device section>
//   [<device section>]
//   title=...  binfile=...  version=...  pid=...  mindriver=...  bundleid=...
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Update/DeviceProfile.h"
#include "Common/Update/Dialect.h"

namespace velk {

struct ModelSettings {
    std::string midiName;   // the [midi] key, spelled as in the file
    std::string section;    // the device section it names
    DialectKind dialect = DialectKind::Standard;  // from the section's title
    // The section's values as discovery fills them: each cut to its field,
    // the defaults for missing keys. deviceName is left empty.
    DeviceProfile profile{};
};

class Settings {
public:
    // Reads the file at `iniPath`, once, whole. A file that cannot be read
    // (missing, not a regular file, unreadable) lists no model, and
    // `*problem` (when given) says why; a [midi] key whose value is empty
    // lists none either.
    static Settings Read(const std::filesystem::path& iniPath, std::string* problem = nullptr);

    // The models in file order, each once.
    const std::vector<ModelSettings>& models() const { return models_; }
    // The model listed under `name`, compared without regard to ASCII case
    // as the file's keys are; nullptr when none is.
    const ModelSettings* Find(std::string_view name) const;
    // "'A', 'B'", or "none".
    std::string ListedNames() const;

private:
    std::vector<ModelSettings> models_;
};

}  // namespace velk
