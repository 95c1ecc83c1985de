#pragma once

// The controls of the test-only fake engine library (fake_engine.cpp). The
// library exports the engine's varnel_* functions with behaviour the tests
// script through these, and keeps a journal of every call it received.
// Variants of it are built without some optional exports.

#include <cstdint>

extern "C" {
// Forgets the journal and the script; every handle must be destroyed.
void fake_reset(void);
// The journal, one call per line ("varnel_set_mtu(1400)").
const char* fake_journal(void);

// varnel_connect reports each of `states` (a state-changed event each), then
// returns `result`; with 0 the session counts as connected (state 6) and a
// connected event follows. With `block_until_stop` the call waits after the
// states until the stop flag rises and then fails with -12 in state 9.
void fake_script_connect(std::int32_t result, const std::int32_t* states, std::int32_t count,
                         std::int32_t block_until_stop);
// varnel_connect first waits this long, deaf to the stop flag (as a name
// lookup that a stop cannot end), before it reports its states.
void fake_script_connect_stall(std::int32_t milliseconds);
// varnel_run_data_loop returns this once the session has ended.
void fake_script_data_loop(std::int32_t result);
// Ends a connected session from the engine's side (as a server drop would).
void fake_end_session(void);
// The same, the data loop logging `reason` at error level before the
// session's end is reported, as the engine names why.
void fake_end_session_with(const char* reason);
// varnel_connect logs `line` at error level before it reports its states
// (the failure's own line; a text of several lines logs each, in order); an
// empty text logs nothing.
void fake_script_connect_error(const char* line);
// varnel_create* return no handle while set.
void fake_fail_create(std::int32_t fail);
// Values of the queries.
void fake_set_stats(std::uint64_t bytes_sent, std::uint64_t bytes_received, std::uint64_t packets_sent,
                    std::uint64_t packets_received, std::uint64_t connected_at_ms, std::uint32_t reconnects,
                    std::int32_t result);
void fake_set_addresses(std::uint32_t assigned, std::uint32_t gateway, std::uint32_t effective_server);
// Sets the state varnel_get_state reports, raising no event.
void fake_set_state(std::int32_t state);
// Logs one line through the registered log callback, from another thread.
void fake_emit_log(std::int32_t level, const char* text);
// Logs `count` lines (`text` and its number) through the registered log
// callback as fast as it goes, from another thread, and returns once all
// are logged; every `errorEvery`-th line (none when 0) at error level, the
// others at `level`.
void fake_emit_log_burst(std::int32_t level, const char* text, std::int32_t count, std::int32_t errorEvery);
// Raises one event on the last handle given an event callback, from
// another thread.
void fake_raise_event(std::int32_t type, std::int32_t value);
// Handles created and not yet destroyed.
std::int32_t fake_live_handles(void);
}
