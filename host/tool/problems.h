// Why a file could not be converted or identified, in the tool's words,
// with the exit status of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/registry/translate.h"
#include "host/tool/context.h"
#include "host/workers/pool.h"

namespace tool {

// Why an input could not be read (errno `error_number`), with its status.
std::string ReadProblem(const Context& c, const std::string& in, int error_number, int& status);

std::string OutOfMemory(const Context& c, const std::string& in);

std::string TooLarge(const Context& c, const std::string& in, const host::TranslateResult& result);

// The plug-in for an input: the forced one, or the one that recognises it.
// Null with the failure's lines and status filled.
const host::Plugin* ChoosePlugin(const Context& c, const std::string& in, host::InputReader& input,
                                 std::vector<std::string>& lines, int& status);

// Whether a decode failed for lack of memory, from its result alone: the
// registry caught std::bad_alloc out of it, or the plug-in said so in its
// own words. A worker's task is retried with more memory on this answer.
bool RanOutOfMemory(const host::TranslateResult& result);

// Why a translation gave no usable stream; empty when it did.
std::string TranslateProblem(const Context& c, const std::string& in, const host::Plugin& plugin,
                             const host::TranslateResult& result, int& status);

} // namespace tool
