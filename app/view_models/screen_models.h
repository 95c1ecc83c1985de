#pragma once

namespace app {

// Makes the screens' view models creatable from QML, as the module
// "Varnel.ViewModels" 1.0. Call once, before a screen loads.
void registerScreenModels();

}  // namespace app
