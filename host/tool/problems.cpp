/*
 * Turns a failed input into a line of text and an exit status. ChoosePlugin covers failures before
 * decoding, while TranslateProblem sorts a finished translation's result and takes its wording
 * from the other functions here. ReadProblem sets the status itself; OutOfMemory and TooLarge
 * return only text, so their caller must set it.
 */
#include "host/tool/problems.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "host/process/status.h"
#include "host/registry/known_plugins.h"
#include "host/registry/translate.h"
#include "host/text/names.h"
#include "host/tool/context.h"
#include "host/tool/report.h"
#include "host/tool/tool.h"

namespace tool {

std::string ReadProblem(const Context& c, const std::string& in, int error_number, int& status) {
    status = StatusOfErrno(error_number);
    if (error_number == EFBIG)
        return ShownName(in) + ": the input is larger than the limit of " + BytesText(c.options.max_input) +
               " (--max-input)";
    return "cannot read " + ShownName(in) + ": " + Reason(error_number);
}

std::string OutOfMemory(const Context& c, const std::string& in) {
    // A limit of zero means none is set, as for work run in-process, so there is no figure to
    // name.
    if (c.memory_limit)
        return ShownName(in) + ": " + kOutOfMemory + " (limit " + BytesText(c.memory_limit) + ", --max-memory)";
    return ShownName(in) + ": " + kOutOfMemory;
}

std::string TooLarge(const Context& c, const std::string& in, const host::TranslateResult& result) {
    // Multiplied in 64 bits: 70000x70000 is 4900000000, more than 32 bits hold.
    const uint64_t pixels = static_cast<uint64_t>(result.width) * static_cast<uint64_t>(result.height);
    return ShownName(in) + ": image too large: " + std::to_string(result.width) + "x" + std::to_string(result.height) +
           " (" + MpixText(pixels) + " Mpix) is over the limit of " + MpixText(c.limits.max_pixels) +
           " Mpix (--max-pixels)";
}

const host::Plugin* ChoosePlugin(const Context& c, const std::string& in, host::InputReader& input,
                                 std::vector<std::string>& lines, int& status) {
    if (c.session.forced)
        return c.session.forced;
    const host::Plugin* plugin = c.session.registry.Identify(input);
    // A null plug-in has two causes, told apart by the reader's error. On success `lines` and
    // `status` stay untouched.
    if (!plugin) {
        if (input.error()) {
            lines.push_back(ReadProblem(c, in, input.error(), status));
        } else {
            lines.push_back(ShownName(in) + ": no translator recognised the file");
            status = EXIT_DECODE_FAILED;
        }
    }
    return plugin;
}

bool RanOutOfMemory(const host::TranslateResult& result) {
    if (result.out_of_memory)
        return true;
    // The plug-in's words count only for a failure with no other recorded cause.
    if (result.status == 0 || result.too_large || result.header_stopped || result.read_failed)
        return false;
    return host::SaidOutOfMemory(result.messages);
}

std::string TranslateProblem(const Context& c, const std::string& in, const host::Plugin& plugin,
                             const host::TranslateResult& result, int& status) {
    // Holds for every failure below except a read error, where ReadProblem replaces it. The order
    // matters: an out_of_memory flag outranks read_failed.
    status = EXIT_DECODE_FAILED;
    if (result.too_large)
        return TooLarge(c, in, result);
    if (RanOutOfMemory(result))
        return OutOfMemory(c, in);
    if (result.read_failed)
        return ReadProblem(c, in, result.read_error, status);
    if (result.status != 0)
        return ShownName(in) + ": the " + plugin.name + " translator could not decode the file" +
               host::RefusalHint(plugin, result.messages);
    status = EXIT_OK;
    return std::string();
}

} // namespace tool
