// The tool's words on stderr and stdout: one file's lines kept together, the
// progress line, and sizes as people write them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "host/process/signals.h"
#include "host/text/names.h"
#include "host/tool/options.h"

namespace tool {

// The lines of the plug-in's messages, in order: each dbprintf text split at
// its line feeds (an empty text is one empty line).
std::vector<std::string> MessageLines(const std::vector<std::string>& messages);

class Reporter {
public:
    Reporter(FILE* out, FILE* err) : out(out), err(err) {}
    // The tool's own message: "corvinel-translate: TEXT".
    void Say(const std::string& text) { Report(std::string(), {}, {text}); }
    // One file's plug-in lines ("FILE: text") and the tool's lines about it,
    // together, so that lines of a parallel batch stay with their file.
    void Report(const std::string& file, const std::vector<std::string>& messages,
                const std::vector<std::string>& lines, const std::string& stdout_line = std::string()) {
        std::string text;
        const std::string shown = ShownName(file);
        for (const auto& line : MessageLines(messages))
            text += shown + ": " + line + "\n";
        for (const auto& line : lines)
            text += std::string(kName) + ": " + line + "\n";
        std::lock_guard<std::mutex> guard(lock);
        ClearProgress();
        std::fputs(text.c_str(), err);
        if (!stdout_line.empty())
            PutOut(stdout_line);
    }
    // Text a worker wrote for one file, as it wrote it.
    void Print(const std::string& err_text, const std::string& out_text) {
        std::lock_guard<std::mutex> guard(lock);
        ClearProgress();
        std::fputs(err_text.c_str(), err);
        PutOut(out_text);
    }
    void Progress(size_t done, size_t total, size_t failed) {
        std::lock_guard<std::mutex> guard(lock);
        std::fprintf(err, "\r%s: %zu of %zu done, %zu failed", kName, done, total, failed);
        std::fflush(err);
        progress_shown = true;
    }
    void EndProgress() {
        std::lock_guard<std::mutex> guard(lock);
        ClearProgress();
    }

    FILE* out;
    FILE* err;
    // Standard output's reader is gone (a worker writing it met a closed
    // pipe, or so did the tool): the tool ends by SIGPIPE once its work is
    // cleaned up.
    bool reader_closed = false;

private:
    // Standard output whose reader closed ends the tool at once, as
    // SIGPIPE's default action does, also when SIGPIPE was inherited
    // ignored; nothing more is written there should the signal not end it.
    void PutOut(const std::string& text) {
        if (text.empty() || reader_closed)
            return;
        if (std::fputs(text.c_str(), out) == EOF && errno == EPIPE) {
            EndBySigpipe();
            reader_closed = true;
        }
    }
    void ClearProgress() {
        if (progress_shown) {
            std::fputs("\r\033[K", err);
            progress_shown = false;
        }
    }
    std::mutex lock;
    bool progress_shown = false;
};

// A size in bytes as people write it: "2 GiB", "640 KiB", "1000 bytes".
std::string BytesText(uint64_t bytes);

// Pixels in Mpix (2^20 pixels): whole, with one decimal, or with up to six
// for a limit far below one Mpix.
std::string MpixText(uint64_t pixels);

} // namespace tool
