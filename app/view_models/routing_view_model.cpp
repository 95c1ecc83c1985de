/*
 * RoutingViewModel edits the routing settings of the first profile: two switches and four route
 * lists. The constructor takes one snapshot, normalising and capping each stored list and
 * recording a cut notice or route errors. Each edit updates local state first, then rereads the
 * first profile, changes one field and writes the whole profile through updateProfile. A failed
 * write becomes a timed message. _cut remembers the capped text per list, so the cut notice lasts
 * until the user changes that text.
 */
#include "view_models/routing_view_model.h"

#include "view_models/route_list.h"
#include "view_models/settings_form.h"

namespace app {

namespace {

constexpr int kMessageMs = 4000;

// Each entry ties a QML list name to its family and to a pointer-to-member into VpnProfile, so one
// loop serves all four lists.
struct ListField {
  const char* name;
  RouteFamily family;
  QString VpnProfile::*member;
};

const ListField kLists[] = {
    {"ipv4Included", RouteFamily::ipv4, &VpnProfile::ipv4IncludedRoutes},
    {"ipv4Excluded", RouteFamily::ipv4, &VpnProfile::ipv4ExcludedRoutes},
    {"ipv6Included", RouteFamily::ipv6, &VpnProfile::ipv6IncludedRoutes},
    {"ipv6Excluded", RouteFamily::ipv6, &VpnProfile::ipv6ExcludedRoutes},
};

}  // namespace

RoutingViewModel::RoutingViewModel(QObject* parent)
    : RoutingViewModel(ScreenServices::current().vpn, parent) {}

RoutingViewModel::RoutingViewModel(VpnPort* vpn, QObject* parent) : QObject(parent), _vpn(vpn) {
  // Filled once: the screen does not follow changes made behind it.
  const QList<VpnProfile> profiles = _vpn ? _vpn->profiles() : QList<VpnProfile>{};
  // Without a profile the defaults are shown, and since hasProfile is false, edits are never
  // stored.
  const VpnProfile profile = profiles.isEmpty() ? VpnProfile{} : profiles.first();
  _acceptPushed = profile.acceptPushedRoutes;
  _customRoutes = profile.enableCustomRoutes;
  for (const ListField& list : kLists) {
    const QString name = QLatin1String(list.name);
    const QString text = normaliseRoutes(profile.*list.member);
    const QString shown = routeListPrefix(text);
    _texts.insert(name, shown);
    // A shown text shorter than the stored one means the stored list exceeds kRouteListMaxLength.
    if (shown.size() < text.size()) {
      // Stays stored as it is until the list is edited.
      _cut.insert(name, shown);
      _errors.insert(name, routeListCutText());
    } else if (const QString error = routeErrorText(checkRoutes(shown, list.family), list.family); !error.isEmpty()) {
      // A stored piece that is no route is named from the start, as it is
      // once typed.
      _errors.insert(name, error);
    }
  }
  if (_vpn) connect(_vpn, &VpnPort::changed, this, &RoutingViewModel::changed);
}

bool RoutingViewModel::hasProfile() const { return _vpn && !_vpn->profiles().isEmpty(); }

// The call is qualified so that it reaches the free function of the same name.
QString RoutingViewModel::nextConnectNotice() const {
  if (!_vpn) return {};
  return app::nextConnectNotice(_vpn->state(), _vpn->reconnectPending(), _vpn->activeProfile(), _vpn->profiles());
}

// The local state and changed come before storing, so the switch follows the tap even without a
// profile or after a failed write.
void RoutingViewModel::setAcceptPushedRoutes(bool on) {
  _acceptPushed = on;
  emit changed();
  if (hasProfile()) {
    VpnProfile profile = _vpn->profiles().first();
    profile.acceptPushedRoutes = on;
    store(profile);
  }
}

void RoutingViewModel::setEnableCustomRoutes(bool on) {
  _customRoutes = on;
  emit changed();
  if (hasProfile()) {
    VpnProfile profile = _vpn->profiles().first();
    profile.enableCustomRoutes = on;
    store(profile);
  }
}

// Returns how many characters were kept, so the field can cut its own text. An unknown name
// changes nothing and returns the full length.
int RoutingViewModel::setText(const QString& name, const QString& text) {
  for (const ListField& list : kLists) {
    if (name != QLatin1String(list.name)) continue;
    const QString taken = routeListPrefix(text);
    // The field's text once the rest is cut off still says that it was.
    const bool cut = taken.size() < text.size() || (_cut.contains(name) && _cut.value(name) == text);
    if (taken.size() < text.size()) {
      _cut.insert(name, taken);
    } else if (!cut) {
      _cut.remove(name);
    }
    _texts.insert(name, taken);
    const RouteListCheck check = checkRoutes(taken, list.family);
    QString error = routeErrorText(check, list.family);
    // A route error and the cut notice are shown together, one per line.
    if (cut) error = error.isEmpty() ? routeListCutText() : error + QLatin1Char('\n') + routeListCutText();
    // errorsChanged is emitted only when this list's message actually changes.
    if (_errors.value(name).toString() != error) {
      if (error.isEmpty()) {
        _errors.remove(name);
      } else {
        _errors.insert(name, error);
      }
      emit errorsChanged();
    }
    if (hasProfile()) {
      VpnProfile profile = _vpn->profiles().first();
      // The normalised text is stored, invalid pieces included.
      profile.*list.member = check.text;
      store(profile);
    }
    return static_cast<int>(taken.size());
  }
  return static_cast<int>(text.size());
}

// The profile comes by value. A failure is shown with a prefix and is not retried.
void RoutingViewModel::store(VpnProfile profile) {
  VoidResult stored = _vpn->updateProfile(profile);
  if (const Failure* failure = stored.asFailure()) {
    emit message(QStringLiteral("Routes could not be saved: ") + failure->error.message(),
                 kMessageMs);
  }
}

}  // namespace app
