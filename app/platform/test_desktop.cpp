/*
 * Runs a private X desktop for tests: a virtual X server on a free display number, a window
 * manager configured from a temporary HOME, and optionally a tray host, all as child processes,
 * with one xcb connection that inspects and drives the session. start() must succeed first, since
 * it opens the connection that the inspecting methods and window requests use. Keyboard and
 * pointer input go through short xdotool runs, and window requests go as client messages to the
 * root window. A failure returns false and keeps its reason through fail().
 */
#include "platform/test_desktop.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include <xcb/xcb.h>

#include "platform/test_event_loop.h"

namespace app::test {
namespace {

// Limit for the server, the window manager or the tray host to come up, and for a tray to go away.
constexpr int kStartLimitMs = 20000;
// Limit for a child process to start and for an xdotool run to finish; it also bounds the wait
// after killing a run.
constexpr int kToolLimitMs = 10000;
// Display numbers are tried from kFirstDisplay on, spread by the process id
// so that tests running side by side seldom meet.
constexpr int kFirstDisplay = 200;
// With kFirstDisplay, start numbers fall between 200 and 699; e.g. process id 12345 gives 200 +
// 345 = 545.
constexpr int kDisplaySpread = 500;
// Consecutive numbers tried from the start number, so process id 12345 tries 545 through 584.
constexpr int kDisplayTries = 40;

// A reply of xcb, freed with it.
template <typename Reply>
struct Freed {
  // The owned reply; null when the request failed, and std::free of null does nothing.
  Reply* reply;
  explicit Freed(Reply* r) : reply(r) {}
  ~Freed() { std::free(reply); }
  // A copy would free the same reply twice.
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  Reply* operator->() const { return reply; }
  explicit operator bool() const { return reply != nullptr; }
};

// The window manager's own settings: its toolbar (which holds a tray of
// its own) and its slit stay out, so the tray host, when there is one, is
// the session's only tray.
constexpr const char* kWindowManagerSettings =
    "session.screen0.toolbar.visible: false\n"
    "session.screen0.toolbar.tools: clock\n"
    "session.screen0.slit.autoHide: true\n"
    "session.screen0.focusNewWindows: true\n"
    "session.styleOverlay: ~/.fluxbox/overlay\n";
// Laid over its style: it leaves the screen's background alone. With the
// style's wallpaper (or "none") it starts a setter, which finds none here
// and puts up a message window some seconds later; that window takes the
// focus, and with it closes an open menu.
constexpr const char* kWindowManagerOverlay = "background: unset\n";

// Asks the process to end and waits up to five seconds, then kills it and waits once more; the
// pointer is reset in every case, so a later stop() finds nothing to stop.
void stop(std::unique_ptr<QProcess>& process) {
  if (!process) return;
  if (process->state() != QProcess::NotRunning) {
    process->terminate();
    if (!process->waitForFinished(5000)) {
      process->kill();
      process->waitForFinished(5000);
    }
  }
  process.reset();
}

}  // namespace

DesktopSession::DesktopSession(Options options) : _options(options) {}

// Stopped in reverse order of start: the clients go before the connection is closed, and the X
// server goes last, so no client loses its display while it runs.
DesktopSession::~DesktopSession() {
  stop(_trayHost);
  stop(_windowManager);
  if (_connection != nullptr) xcb_disconnect(_connection);
  stop(_server);
}

// Keeps the reason for the caller and returns false, so a failing path can end with return
// fail(...).
bool DesktopSession::fail(const QString& why) {
  _error = why;
  return false;
}

// Waits only for the program to start, not for it to be ready; callers check readiness through the
// X server.
bool DesktopSession::startProcess(QProcess& process, const QString& program, const QStringList& arguments,
                                  const QProcessEnvironment& environment) {
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  if (!process.waitForStarted(kToolLimitMs)) {
    return fail(QStringLiteral("%1 did not start (%2); is it installed (scripts/packages/app.txt)?")
                    .arg(program, process.errorString()));
  }
  return true;
}

bool DesktopSession::start() {
  if (!_home.isValid()) return fail(QStringLiteral("no temporary folder"));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

  // A display number no other server holds. Xvfb takes the lock file of
  // its number itself and ends at once when another server holds it; then
  // the next number is tried. (Its -displayfd picks a number without taking
  // the lock, so a later start of another server could pick it too.)
  const int first = kFirstDisplay + static_cast<int>(QCoreApplication::applicationPid() % kDisplaySpread);
  // Ends at the first number where a connection came up; when every try fails, the error below is
  // given.
  for (int number = first; number < first + kDisplayTries && _connection == nullptr; ++number) {
    // A lock file means another server holds this number, so no server is started for it.
    if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) continue;
    _server = std::make_unique<QProcess>();
    // Standard output truncates the log and standard error appends to it, so each try starts the
    // log afresh and a total failure shows the last try.
    _server->setStandardOutputFile(_home.filePath(QStringLiteral("server.log")));
    _server->setStandardErrorFile(_home.filePath(QStringLiteral("server.log")), QIODevice::Append);
    if (!startProcess(*_server, QStringLiteral("Xvfb"),
                      {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"), QStringLiteral("0"),
                       QStringLiteral("%1x%2x24").arg(_options.width).arg(_options.height),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")},
                      environment)) {
      // A program that cannot be launched at all ends the start at once instead of trying another
      // number.
      return false;
    }
    // Up once its lock names it and it answers.
    const QByteArray lockPath = QStringLiteral("/tmp/.X%1-lock").arg(number).toLocal8Bit();
    const QByteArray displayName = QStringLiteral(":%1").arg(number).toLocal8Bit();
    spinUntil(
        [&] {
          // A server that ended, e.g. because another took the number meanwhile, stops the wait;
          // the null connection then sends the loop to the next number.
          if (_server->state() != QProcess::Running) return true;
          QFile lock(QString::fromLocal8Bit(lockPath));
          // The lock must hold this server's process id as text, so a lock of another server does
          // not count.
          if (!lock.open(QIODevice::ReadOnly) || lock.readAll().trimmed().toLongLong() != _server->processId()) {
            return false;
          }
          // Connecting succeeds only once the server accepts clients; until then the failed
          // connection is closed and the check repeats.
          xcb_connection_t* connection = xcb_connect(displayName.constData(), nullptr);
          if (xcb_connection_has_error(connection) != 0) {
            xcb_disconnect(connection);
            return false;
          }
          _connection = connection;
          return true;
        },
        kStartLimitMs);
    // On a timeout or an ended server the process is stopped before the next number is tried.
    if (_connection == nullptr) stop(_server);
    // Set on every try; when the loop ends with a connection it holds the number that connection
    // belongs to.
    _displayNumber = number;
  }
  if (_connection == nullptr) {
    QFile log(_home.filePath(QStringLiteral("server.log")));
    return fail(QStringLiteral("no X server could be started: ") +
                (log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : QString()));
  }

  // Every child started after this point gets the display that was found.
  environment.insert(QStringLiteral("DISPLAY"), display());
  // Read from its own folder in HOME: a first run there would otherwise put
  // the defaults in place of a file named on its command line.
  if (!QDir().mkpath(_home.filePath(QStringLiteral(".fluxbox")))) {
    return fail(QStringLiteral("cannot write the window manager's settings"));
  }
  // Two files in the temporary HOME: the settings, whose last line names ~/.fluxbox/overlay, and
  // that overlay.
  for (const auto& [name, text] : {std::pair{".fluxbox/init", kWindowManagerSettings},
                                   std::pair{".fluxbox/overlay", kWindowManagerOverlay}}) {
    QFile settings(_home.filePath(QString::fromLatin1(name)));
    if (!settings.open(QIODevice::WriteOnly) || settings.write(text) < 0) {
      return fail(QStringLiteral("cannot write the window manager's settings"));
    }
  }
  // HOME is changed only for the window manager, so it reads the files just written while other
  // children keep the caller's HOME.
  QProcessEnvironment managerEnvironment = environment;
  managerEnvironment.insert(QStringLiteral("HOME"), _home.path());
  _windowManager = std::make_unique<QProcess>();
  _windowManager->setStandardOutputFile(_home.filePath(QStringLiteral("window-manager.log")));
  _windowManager->setStandardErrorFile(_home.filePath(QStringLiteral("window-manager.log")), QIODevice::Append);
  if (!startProcess(*_windowManager, QStringLiteral("fluxbox"), {}, managerEnvironment)) {
    return false;
  }
  // The window manager counts as up once the root window's _NET_SUPPORTING_WM_CHECK property holds
  // one window id.
  const std::uint32_t supportingCheck = atom("_NET_SUPPORTING_WM_CHECK");
  const auto managerUp = [&] {
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(_connection, 0, root(), supportingCheck, XCB_ATOM_WINDOW, 0, 1);
    Freed reply(xcb_get_property_reply(_connection, cookie, nullptr));
    // One 32-bit window id is 4 bytes; an absent or empty property gives a length of 0.
    return reply && xcb_get_property_value_length(reply.reply) == 4;
  };
  if (!spinUntil(managerUp, kStartLimitMs)) return fail(QStringLiteral("the window manager did not come up"));
  // Checked before any tray host starts, so an owner of the tray selection now is taken as a tray
  // of the window manager itself.
  if (trayOwned()) return fail(QStringLiteral("the window manager keeps a tray of its own"));

  // Without the tray option the session starts with no tray; startTrayHost() can add one later.
  if (_options.tray) return startTrayHost();
  return true;
}

// Asks the server who owns _NET_SYSTEM_TRAY_S0, the tray selection of screen 0; no reply or no
// owner gives false.
bool DesktopSession::trayOwned() const {
  Freed reply(xcb_get_selection_owner_reply(
      _connection, xcb_get_selection_owner(_connection, atom("_NET_SYSTEM_TRAY_S0")), nullptr));
  return reply && reply->owner != XCB_NONE;
}

bool DesktopSession::startTrayHost() {
  // Needs a running session, and refuses a second host, since both would compete for the one
  // selection.
  if (_connection == nullptr) return fail(QStringLiteral("no X server"));
  if (_trayHost) return fail(QStringLiteral("the tray host runs already"));
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DISPLAY"), display());
  _trayHost = std::make_unique<QProcess>();
  // Both channels append, so the logs of hosts started and stopped again within one session stay
  // together.
  _trayHost->setStandardOutputFile(_home.filePath(QStringLiteral("tray.log")), QIODevice::Append);
  _trayHost->setStandardErrorFile(_home.filePath(QStringLiteral("tray.log")), QIODevice::Append);
  // A dock of 64 by 32 pixels at the top left of the screen.
  if (!startProcess(*_trayHost, QStringLiteral("trayer"),
                    {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("left"),
                     QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"),
                     QStringLiteral("64"), QStringLiteral("--heighttype"), QStringLiteral("pixel"),
                     QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"),
                     QStringLiteral("true")},
                    environment)) {
    return false;
  }
  // A tray is there once it owns the screen's tray selection.
  if (!spinUntil([&] { return trayOwned(); }, kStartLimitMs)) return fail(QStringLiteral("the tray host did not come up"));
  return true;
}

bool DesktopSession::stopTrayHost() {
  if (!_trayHost) return fail(QStringLiteral("no tray host runs"));
  stop(_trayHost);
  // Ending the process is not enough by itself: the selection is free only once the X server has
  // seen the client go, which is awaited here.
  if (!spinUntil([&] { return !trayOwned(); }, kStartLimitMs)) return fail(QStringLiteral("the tray stayed"));
  return true;
}

// Points a program under test at this display through Qt's xcb backend, and removes the variables
// that would lead it to a Wayland session, the caller's session bus or the caller's desktop.
QProcessEnvironment DesktopSession::environmentFor(QProcessEnvironment base) const {
  base.insert(QStringLiteral("DISPLAY"), display());
  base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  for (const char* name : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"}) {
    base.remove(QString::fromLatin1(name));
  }
  return base;
}

// only_if_exists is 0, so an unknown name is created; a failed reply gives XCB_ATOM_NONE.
std::uint32_t DesktopSession::atom(const char* name) const {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  Freed reply(xcb_intern_atom_reply(_connection, cookie, nullptr));
  return reply ? reply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

std::uint32_t DesktopSession::root() const {
  // The root of the first screen; the server is started with screen 0 only.
  return xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
}

std::vector<DesktopWindow> DesktopSession::windowsOf(qint64 pid) const {
  std::vector<DesktopWindow> found;
  if (_connection == nullptr) return found;
  const std::uint32_t pidAtom = atom("_NET_WM_PID");
  const std::uint32_t typeAtom = atom("_NET_WM_WINDOW_TYPE");
  const std::uint32_t tooltipAtom = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
  const std::uint32_t nameAtom = atom("_NET_WM_NAME");
  const std::uint32_t utf8Atom = atom("UTF8_STRING");

  // Every window of the tree: the manager puts the program's windows into
  // frames, and the tray its icons into its panel.
  std::vector<std::uint32_t> all;
  // parents[i] is the parent of all[i]; the two grow together and later decide topLevel.
  std::vector<std::uint32_t> parents;
  // Breadth-first walk from the root; a window gone between listing and querying gives no tree
  // reply and is skipped.
  std::deque<std::uint32_t> pending{root()};
  while (!pending.empty()) {
    const std::uint32_t window = pending.front();
    pending.pop_front();
    Freed tree(xcb_query_tree_reply(_connection, xcb_query_tree(_connection, window), nullptr));
    if (!tree) continue;
    const xcb_window_t* children = xcb_query_tree_children(tree.reply);
    for (int i = 0; i < xcb_query_tree_children_length(tree.reply); ++i) {
      all.push_back(children[i]);
      parents.push_back(window);
      pending.push_back(children[i]);
    }
  }
  // All pid requests are sent before any reply is read, so they cost one round trip together
  // instead of one each.
  std::vector<xcb_get_property_cookie_t> pidCookies;
  pidCookies.reserve(all.size());
  for (std::uint32_t window : all) {
    pidCookies.push_back(xcb_get_property(_connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1));
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    Freed owner(xcb_get_property_reply(_connection, pidCookies[i], nullptr));
    // Only windows whose _NET_WM_PID holds one 32-bit value equal to pid are kept; frames and
    // panels without the property drop out here.
    if (!owner || xcb_get_property_value_length(owner.reply) != 4) continue;
    if (*static_cast<const std::uint32_t*>(xcb_get_property_value(owner.reply)) != static_cast<std::uint32_t>(pid)) {
      continue;
    }
    DesktopWindow w;
    w.id = all[i];
    Freed attributes(
        xcb_get_window_attributes_reply(_connection, xcb_get_window_attributes(_connection, w.id), nullptr));
    if (!attributes) continue;  // gone meanwhile
    w.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    w.overrideRedirect = attributes->override_redirect != 0;
    Freed geometry(xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, w.id), nullptr));
    // The geometry gives a size relative to the parent; translating the window's 0,0 to the root
    // gives its position on the screen.
    Freed origin(xcb_translate_coordinates_reply(
        _connection, xcb_translate_coordinates(_connection, w.id, root(), 0, 0), nullptr));
    if (geometry && origin) w.geometry = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    // Top level means a direct child of the root, so a window the manager has put into a frame is
    // not top level.
    w.topLevel = parents[i] == root();
    Freed types(xcb_get_property_reply(
        _connection, xcb_get_property(_connection, 0, w.id, typeAtom, XCB_ATOM_ATOM, 0, 16), nullptr));
    if (types) {
      const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(types.reply));
      // At most 16 atoms are read; the length is in bytes, so it is divided by 4, and any tooltip
      // type among them marks the window.
      for (int k = 0; k < xcb_get_property_value_length(types.reply) / 4; ++k) {
        if (values[k] == tooltipAtom) w.tooltip = true;
      }
    }
    Freed title(xcb_get_property_reply(
        _connection, xcb_get_property(_connection, 0, w.id, nameAtom, utf8Atom, 0, 256), nullptr));
    if (title) {
      w.title = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(title.reply)),
                                  xcb_get_property_value_length(title.reply));
    }
    found.push_back(w);
  }
  return found;
}

// Reads the root's _NET_ACTIVE_WINDOW; an absent property, one of another size or None gives no
// window.
std::optional<std::uint32_t> DesktopSession::activeWindow() const {
  if (_connection == nullptr) return std::nullopt;
  Freed reply(xcb_get_property_reply(
      _connection, xcb_get_property(_connection, 0, root(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1),
      nullptr));
  if (!reply || xcb_get_property_value_length(reply.reply) != 4) return std::nullopt;
  const std::uint32_t window = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.reply));
  if (window == XCB_NONE) return std::nullopt;
  return window;
}

// Runs xdotool against this display and waits for it to end; its error output goes to the test's
// own stderr, and a run past the limit is killed.
bool DesktopSession::runTool(const QStringList& arguments) {
  QProcess tool;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DISPLAY"), display());
  tool.setProcessEnvironment(environment);
  tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  tool.start(QStringLiteral("xdotool"), arguments);
  if (!tool.waitForFinished(kToolLimitMs)) {
    tool.kill();
    tool.waitForFinished(kToolLimitMs);
    return fail(QStringLiteral("xdotool %1 did not finish").arg(arguments.join(u' ')));
  }
  if (tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
    return fail(QStringLiteral("xdotool %1 failed (%2)").arg(arguments.join(u' '), tool.errorString()));
  }
  return true;
}

// The pointer's moves are not awaited (xdotool's --sync waits for ever when
// the pointer is already there): the server takes the move and the click in
// the order they are sent.
bool DesktopSession::click(const QPoint& at, int button) {
  // One run does both, e.g. mousemove 10 20 click 1 for a left click at 10,20.
  return runTool({QStringLiteral("mousemove"), QString::number(at.x()),
                  QString::number(at.y()), QStringLiteral("click"), QString::number(button)});
}

bool DesktopSession::pressKeys(const QStringList& keys) {
  // Waits 40 ms between keys; keys are xdotool key names, e.g. Escape or ctrl+q.
  return runTool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("40")} + keys);
}

// Probes by grabbing the keyboard itself: success means no one held it, so the grab is released
// and flushed at once; AlreadyGrabbed means another client holds it, and any other status gives
// false.
bool DesktopSession::keyboardGrabbed() const {
  if (_connection == nullptr) return false;
  Freed reply(xcb_grab_keyboard_reply(
      _connection,
      xcb_grab_keyboard(_connection, 0, root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr));
  if (!reply) return false;
  if (reply.reply->status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_keyboard(_connection, XCB_CURRENT_TIME);
    xcb_flush(_connection);
    return false;
  }
  return reply.reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

bool DesktopSession::movePointer(const QPoint& to) {
  return runTool({QStringLiteral("mousemove"), QString::number(to.x()), QString::number(to.y())});
}

// Sends a 32-bit client message about window to the root with the redirect and notify masks, the
// way such requests reach a window manager; the checked send reports when the server refuses the
// send itself.
bool DesktopSession::sendToRoot(std::uint32_t window, std::uint32_t type, const std::uint32_t (&data)[5]) {
  if (_connection == nullptr) return fail(QStringLiteral("no X server"));
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = type;
  for (int i = 0; i < 5; ++i) event.data.data32[i] = data[i];
  const xcb_void_cookie_t sent =
      xcb_send_event_checked(_connection, 0, root(),
                             XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                             reinterpret_cast<const char*>(&event));
  if (xcb_generic_error_t* error = xcb_request_check(_connection, sent)) {
    std::free(error);
    return fail(QStringLiteral("the X server refused the request"));
  }
  return true;
}

bool DesktopSession::closeWindow(std::uint32_t window) {
  // Source 2: the request comes from the user, through a pager or a title bar.
  return sendToRoot(window, atom("_NET_CLOSE_WINDOW"), {XCB_CURRENT_TIME, 2, 0, 0, 0});
}

bool DesktopSession::minimizeWindow(std::uint32_t window) {
  // WM_CHANGE_STATE with IconicState, 3, asks the window manager to minimize the window.
  constexpr std::uint32_t kIconicState = 3;
  return sendToRoot(window, atom("WM_CHANGE_STATE"), {kIconicState, 0, 0, 0, 0});
}

bool DesktopSession::focusRootWindow() {
  if (_connection == nullptr) return fail(QStringLiteral("no X server"));
  // Focus goes to the root with revert-to None, which takes it from every client window.
  const xcb_void_cookie_t set =
      xcb_set_input_focus_checked(_connection, XCB_INPUT_FOCUS_NONE, root(), XCB_CURRENT_TIME);
  if (xcb_generic_error_t* error = xcb_request_check(_connection, set)) {
    std::free(error);
    return fail(QStringLiteral("the X server refused the focus"));
  }
  return true;
}

QImage DesktopSession::screenshot() const {
  if (_connection == nullptr) return {};
  // The server was started at this size, so the whole root is read, with the plane mask ~0u taking
  // all planes.
  const auto width = static_cast<std::uint16_t>(_options.width);
  const auto height = static_cast<std::uint16_t>(_options.height);
  Freed image(xcb_get_image_reply(
      _connection, xcb_get_image(_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), 0, 0, width, height, ~0u), nullptr));
  // 24 bits of depth come as 32 bits a pixel, blue first.
  if (!image || xcb_get_image_data_length(image.reply) < width * height * 4) return {};
  // copy() gives the image its own pixels before the reply they point into is freed on return.
  return QImage(xcb_get_image_data(image.reply), width, height, width * 4, QImage::Format_RGB32).copy();
}

}  // namespace app::test
