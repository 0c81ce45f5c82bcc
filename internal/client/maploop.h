// Hosting a registered node: Run builds the tunnel and follows the
// coordination server's network map, one long poll after another, with a
// change watcher, the stale-connection guard and the offline map cache.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/records/records.h"
#include "internal/client/records/state.h"
#include "internal/client/records/options.h"
#include "internal/client/records/tunnel.h"
#include "internal/clock/clock.h"
#include "internal/disco/key.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"
#include "internal/task/signal.h"

namespace qm::client {

// The errors that end Run, told apart by identity (err.Is(ErrRemoved)).
extern const errors::Error ErrRemoved;     // "this machine was removed from the network; run `quillmere up ...`"
extern const errors::Error ErrKeyExpired;  // "this machine's key expired; log in again to reconnect"

// Hosts the registered node of opts.StateDir until ctx ends (no error) or it
// fails: not registered, a tunnel that cannot be built, ErrRemoved or
// ErrKeyExpired. The engine library's defaultEnv() gives the real pieces.
errors::Expected<void> Run(const task::Context& ctx, const Options& opts, const runEnv& env);

}  // namespace qm::client
