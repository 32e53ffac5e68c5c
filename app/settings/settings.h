#pragma once
// zemboctl's own settings: the `application` section of the configuration file.

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zembo::console {

/// Which registered communication adapter the program drives.
enum class AdapterChoice {
  Communication,  // the device's adapter (the communication slot)
  Simulation,     // the framework's in-memory ComAdptSim (the simulation slot)
};

/// What `status` reads by default, as (label, parameter name): the camera's state, the box's
/// sensor readings and the camera's cropping. A configuration may list others.
std::vector<std::pair<std::string, std::string>> DefaultStatusReads();

/// Settings of the program itself: the adapter it drives, the recipes and publishers that see
/// every grabbed frame and where publishers write.
struct ApplicationSettings {
  AdapterChoice adapter = AdapterChoice::Communication;
  std::vector<std::string> recipes;     // class names, in the order they run
  std::vector<std::string> publishers;  // class names, in the order they publish
  std::string outputDirectory = ".";    // folder of the publishers' files
  double frameTimeout = 5.0;            // seconds a grab waits for the next frame
  std::vector<std::pair<std::string, std::string>> statusReads = DefaultStatusReads();
  std::vector<std::string> warnings;  // keys the program ignores, each with the one meant
};

/// A setting the program cannot use; the message names the file and the key.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The `application` section of YAML text (defaults where it is silent); `origin` names the
/// source in error messages. A recipe or publisher listed twice is refused: each frame would
/// go through it twice. Unknown keys at the top level and in the section are warned about.
/// Throws SettingsError.
ApplicationSettings ParseApplicationSettings(const std::string& yaml, const std::string& origin);

}  // namespace zembo::console
