#pragma once
// What the fuzz targets share: a small base tree served in process over a real channel, so the
// overlay, the questions and the shim server run as in mount mode, and a way to reset it.
#include <string>

#include "base.h"
#include "rpc.h"

namespace vorn::fuzz {

// Starts the in-process host once (scratch share and backing files in a fresh directory) and
// sets hostLink to a channel to it.
void startBase();
// Drops the overlay's changes and every cached listing, so each input starts from the same tree.
void resetBase();
// Aborts with the message: a broken property, reported by libFuzzer like a crash.
[[noreturn]] void broken(const std::string& what);
// Aborts unless the reply to a question or shim request is a JSON object that survives the
// wire form.
void checkWire(const json& r);

}  // namespace vorn::fuzz
