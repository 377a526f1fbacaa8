/*
 * Builds a ready-to-use in-process simulation from the settings. Start looks up the model, creates
 * the device in the model's dialect, and creates a VirtualMidi backend that the Simulation owns.
 * It then publishes the device on that backend through DeviceServer under the listed spelling. The
 * destructor releases the server before the backend member goes.
 */
#include "sim/Simulation.h"

#include <utility>

#include "Common/Update/Settings.h"
#include "platform/MidiServices.h"
#include "sim/QR7Device.h"
#include "support/Resources.h"

namespace velk::sim {

std::vector<std::string> ListedModels(const std::filesystem::path& iniPath)
{
    // Each listed model's midiName is collected in the order Settings::models() returns them.
    const Settings settings = Settings::Read(iniPath);
    std::vector<std::string> models;
    for (const ModelSettings& model : settings.models())
        models.push_back(model.midiName);
    return models;
}

std::unique_ptr<Simulation> Simulation::Start(const std::filesystem::path& resources,
                                              const std::string& model, std::string* error,
                                              const Options& options)
{
    const std::filesystem::path ini = resources / kSettingsFileName;
    std::error_code status;
    // The file check runs only when Start has to read the file itself. `error` must be non-null,
    // because every failure path writes through it.
    if (!options.settings && !std::filesystem::is_regular_file(ini, status)) {
        *error = "No " + std::string(kSettingsFileName) + " in " + resources.string();
        return nullptr;
    }
    const Settings settings = options.settings ? *options.settings : Settings::Read(ini);
    // The lookup uses the caller's spelling of the model, and listed keeps the spelling from the
    // settings.
    const ModelSettings* found = settings.Find(model);
    if (!found) {
        *error = "Unknown model '" + model + "': " + kSettingsFileName + " lists " +
                 settings.ListedNames();
        return nullptr;
    }

    const std::string listed = found->midiName;
    std::shared_ptr<SimDevice> device;
    if (found->dialect == DialectKind::QR7)
        device = std::make_shared<QR7Device>(options.firmware);
    else
        device = std::make_shared<StandardDevice>(options.productId.value_or(found->profile.PID),
                                                  options.firmware);

    auto midi = std::make_unique<VirtualMidi>(options.delivery, options.clock);
    std::unique_ptr<Simulation> simulation(
        new Simulation(listed, found->dialect, std::move(midi), std::move(device)));
    // The device is shared, so both the server and device() refer to the same object.
    simulation->server_ = DeviceServer::Publish(*simulation->midi_, listed, simulation->device_);
    if (!simulation->server_) {
        *error = "The simulated device could not be published";
        // Returning here destroys the half-built Simulation, together with its backend.
        return nullptr;
    }
    return simulation;
}

Simulation::Simulation(std::string model, DialectKind dialect, std::unique_ptr<VirtualMidi> midi,
                       std::shared_ptr<SimDevice> device)
    : model_(std::move(model)), dialect_(dialect), midi_(std::move(midi)), device_(std::move(device))
{
}

Simulation::~Simulation()
{
    // DeviceServer holds a reference to *midi_, so it must withdraw while midi_ is still alive.
    server_.reset();
}

}  // namespace velk::sim
