/*
 * Opens one build of the fake engine library and binds each of its fake_* control exports to a
 * function-pointer member typed after its declaration in fake_engine_control.h. Tests call these
 * controls directly, while the binding under test uses the same opened `library`. A successful
 * construction ends with a reset, so each instance starts with an empty journal and no script. A
 * failed open records a test failure and leaves `library` and every control null.
 */
#pragma once

// The tests' handle on one build of the fake engine library: the opened
// library for the binding, and its controls.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "ffi/library_loader.h"
#include "ffi/testing/fake_engine_control.h"

namespace app::test {

class FakeEngine {
 public:
  explicit FakeEngine(const char* path) {
    auto opened = EngineLibrary::open(QString::fromUtf8(path));
    if (!opened.isSuccess()) {
      // The open failure's text goes into the test's report; returning here means nothing is
      // looked up in the null `library`.
      ADD_FAILURE() << opened.errorOrNull()->toString().toStdString();
      return;
    }
    library = opened.asSuccess()->value;
    bindControl(reset, "fake_reset");
    bindControl(journalText, "fake_journal");
    bindControl(scriptConnectRaw, "fake_script_connect");
    bindControl(scriptConnectStall, "fake_script_connect_stall");
    bindControl(scriptDataLoop, "fake_script_data_loop");
    bindControl(endSession, "fake_end_session");
    bindControl(endSessionWith, "fake_end_session_with");
    bindControl(scriptConnectError, "fake_script_connect_error");
    bindControl(failCreate, "fake_fail_create");
    bindControl(setStats, "fake_set_stats");
    bindControl(setAddresses, "fake_set_addresses");
    bindControl(setState, "fake_set_state");
    bindControl(emitLog, "fake_emit_log");
    bindControl(emitLogBurst, "fake_emit_log_burst");
    bindControl(raiseEvent, "fake_raise_event");
    bindControl(liveHandles, "fake_live_handles");
    // This runs last because the controls must be bound first; the control header requires that
    // every handle is already destroyed when it runs.
    reset();
  }

  // The journal's lines.
  QStringList journal() const { return QString::fromUtf8(journalText()).split('\n', Qt::SkipEmptyParts); }

  void scriptConnect(int result, std::vector<int> states, bool blockUntilStop = false) {
    // `states` is owned by this call, so its buffer stays valid while scriptConnectRaw runs: {2,
    // 4, 6} goes as the pointer and count 3, and the flag goes as 1 or 0.
    scriptConnectRaw(result, states.data(), static_cast<int>(states.size()), blockUntilStop ? 1 : 0);
  }

  // Shared with the binding under test; the controls below point into this library, so it must
  // stay loaded while they are used.
  std::shared_ptr<EngineLibrary> library;
  // Each control's type comes from its declaration in fake_engine_control.h, so a changed
  // signature there changes the call type here; each stays null until bound.
  decltype(&fake_reset) reset = nullptr;
  decltype(&fake_journal) journalText = nullptr;
  decltype(&fake_script_connect) scriptConnectRaw = nullptr;
  decltype(&fake_script_connect_stall) scriptConnectStall = nullptr;
  decltype(&fake_script_data_loop) scriptDataLoop = nullptr;
  decltype(&fake_end_session) endSession = nullptr;
  decltype(&fake_end_session_with) endSessionWith = nullptr;
  decltype(&fake_script_connect_error) scriptConnectError = nullptr;
  decltype(&fake_fail_create) failCreate = nullptr;
  decltype(&fake_set_stats) setStats = nullptr;
  decltype(&fake_set_addresses) setAddresses = nullptr;
  decltype(&fake_set_state) setState = nullptr;
  decltype(&fake_emit_log) emitLog = nullptr;
  decltype(&fake_emit_log_burst) emitLogBurst = nullptr;
  decltype(&fake_raise_event) raiseEvent = nullptr;
  decltype(&fake_live_handles) liveHandles = nullptr;

 private:
  template <typename Fn>
  void bindControl(Fn& slot, const char* name) {
    // The looked-up address is cast to the slot's pointer type; a missing export leaves that slot
    // null and records a failure, but the remaining controls are still bound.
    slot = reinterpret_cast<Fn>(library->lookup(name));
    if (!slot) ADD_FAILURE() << "fake engine lacks " << name;
  }
};

}  // namespace app::test
