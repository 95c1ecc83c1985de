#pragma once

#include <QString>

#include "models/enumerations.h"

namespace app {

// One engine event as the application sees it.
struct VpnEvent {
  VpnEventType type = VpnEventType::stateChanged;
  VpnState state = VpnState::disconnected;

  // "VpnEvent(VpnEventType.connected, VpnState.connected)"
  QString toString() const;
  bool operator==(const VpnEvent&) const = default;
};

}  // namespace app
