#include "host/tool/conversion.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "host/output/image_writer.h"
#include "host/output/output_file.h"
#include "host/output/output_format.h"
#include "host/output/stream_sinks.h"
#include "host/process/signals.h"
#include "host/process/status.h"
#include "host/registry/known_plugins.h"
#include "host/registry/translate.h"
#include "host/text/names.h"
#include "host/tool/context.h"
#include "host/tool/input.h"
#include "host/tool/problems.h"
#include "host/tool/tool.h"
#include "host/workers/pool.h"

namespace tool {

namespace {

// Passes the stream on to `sink` unless the plug-in said, before the
// stream's first byte, that the file held no row of the image (it decodes
// inside the final AddData, before anything is drained). Such an image is a
// failure, so the draining then stops at once: nothing of it reaches the
// output, and no large empty image is gathered or written first.
class NoRowsGate : public host::StreamSink {
public:
    NoRowsGate(host::StreamSink& sink, const std::vector<std::string>& messages)
        : m_sink(sink), m_messages(messages) {}
    uint8_t* Room(size_t want, size_t& room) override {
        if (!Closed())
            return m_sink.Room(want, room);
        room = 1;
        return &m_scratch;
    }
    bool Commit(size_t size) override { return !m_closed && m_sink.Commit(size); }
    bool Take(os::QueueBlock&& block) override { return !Closed() && m_sink.Take(std::move(block)); }

private:
    bool Closed() {
        if (!m_checked) {
            m_checked = true;
            uint64_t rows = 1;
            m_closed = host::EndsEarly(m_messages, &rows) && rows == 0;
        }
        return m_closed;
    }

    host::StreamSink& m_sink;
    const std::vector<std::string>& m_messages;
    bool m_checked = false;
    bool m_closed = false;
    uint8_t m_scratch = 0;
};

// One file's conversion, step by step: open the input, keep an OUT that
// --no-clobber keeps, choose the plug-in and prepare the output, decode into
// the output's sink, put OUT in place, then report. A step that fails sets
// the job's status and the lines that say why, and the rest are skipped.
class Conversion {
public:
    Conversion(const Context& c, const FileInput& file, const std::string& out_path, OutputFormat format)
        : c(c), file(file), in(file.path), out_path(out_path), format(format),
          out(out_path, c.options.out_dir, file.walked) {
        out.set_in_place(c.options.in_place);
    }

    Job Run() {
        if (OpenInput() && !Kept() && PrepareOutput() && Decode() && PutInPlace())
            return Converted();
        c.report.Report(in, result.messages, lines);
        return job;
    }

private:
    bool Fail(int status) {
        job.status = status;
        return false;
    }

    bool OpenInput() {
        if (!input_file.Open(in, c.options.max_input)) {
            int status;
            lines.push_back(ReadProblem(c, in, errno, status));
            return Fail(status);
        }
        reader.reset(new host::InputReader(input_file.fd));
        reader->SetLimit(c.options.max_input);
        return true;
    }

    // --no-clobber and an OUT that exists: the file is skipped.
    bool Kept() {
        if (!c.options.no_clobber || !out.Exists())
            return false;
        job.outcome = Outcome::Skipped;
        lines.push_back(ShownName(in) + ": " + ShownName(out_path) + " exists; kept (--no-clobber)");
        return true;
    }

    // The output is prepared before the input is read: a file that cannot be
    // written costs no decode. A file of a walked folder is identified first,
    // so that no folder is made below --out-dir for a file that is no image.
    bool PrepareOutput() {
        int status = EXIT_OK;
        if (file.walked) {
            plugin = ChoosePlugin(c, in, *reader, lines, status);
            if (!plugin && !reader->error()) {
                lines.clear();
                job.outcome = Outcome::Skipped;
                return Fail(EXIT_OK);
            }
            if (!plugin)
                return Fail(status);
        }
        // A worker names its temporary file to the tool before it exists, so
        // that the tool removes it whenever the worker dies.
        if (c.task)
            out.set_announcer([](void* task, const std::string& path) { static_cast<TaskContext*>(task)->Announce(path); },
                              c.task);
        if (!out.Open()) {
            job.out_of_memory = out.errno_value() == ENOMEM;
            return WriteFailed();
        }
        if (!plugin && !(plugin = ChoosePlugin(c, in, *reader, lines, status)))
            return Fail(status);
        return true;
    }

    // Decodes into the sink of the output's kind and writes the output.
    bool Decode() {
        if (format == OutputFormat::Png || format == OutputFormat::Ppm || format == OutputFormat::Pnm ||
            c.options.max_size)
            return DecodeWhole();
        if (format == OutputFormat::Pam) {
            PamSink sink(out);
            if (!Translate(sink))
                return false;
            // The rows the stream holds are known before the missing ones
            // are written out.
            StreamLayout seen = sink.layout();
            seen.CountRows(result.stream_size);
            if (!HasImageData(&seen))
                return false;
            if (!sink.Finish(&error))
                return BadStream();
            layout = sink.layout();
            have_layout = true;
        } else {
            RawSink sink(out);
            if (!Translate(sink))
                return false;
            have_layout = sink.Layout(result.stream_size, layout);
            if (!HasImageData(have_layout ? &layout : nullptr))
                return false;
        }
        return out.error().empty() || WriteFailed();
    }

    // An image of which the file held no row is a failure, in every output
    // kind: nothing is written (a thumbnailer makes no blank thumbnail).
    // `seen` is the stream's layout, when its headers were read; without
    // them only the plug-in's line can tell.
    bool HasImageData(const StreamLayout* seen) {
        const StreamLayout* known = seen && seen->height > 0 ? seen : nullptr;
        if ((!known && !host::EndsEarly(result.messages)) || host::HeldRows(result.messages, known).rows > 0)
            return true;
        lines.push_back(in + ": no image data");
        return Fail(EXIT_DECODE_FAILED);
    }

    // The PNG encoder, the resizer and the PPM's check for transparency need
    // every pixel at once: the stream is gathered in one buffer, and the
    // translator (with its input) is gone before writing starts.
    bool DecodeWhole() {
        host::ByteBuffer stream;
        host::BufferSink sink(stream);
        if (!Translate(sink))
            return false;
        if (!HasImageData(nullptr))
            return false;
        if (!ParseLayout(stream.data(), stream.size(), layout, &error))
            return BadStream();
        have_layout = true;
        if (!HasImageData(&layout))
            return false;
        const host::RowsHeld held = host::HeldRows(result.messages, &layout);
        SayWriting();
        switch (WriteImage(out, format, stream.data(), stream.size(), layout,
                           held.incomplete ? held.rows : static_cast<uint64_t>(layout.height), c.options.max_size,
                           c.png_threads, &error)) {
        case ImageWrite::Written:
            return true;
        case ImageWrite::OutputFailed:
            return WriteFailed();
        case ImageWrite::Refused:
            return BadStream();
        case ImageWrite::OutOfMemory:
            job.out_of_memory = true;
            lines.push_back(OutOfMemory(c, in));
            return Fail(EXIT_DECODE_FAILED);
        case ImageWrite::EncoderFailed:
            break;
        }
        lines.push_back(ShownName(in) + ": cannot write " + ShownName(out_path) + ": " + error);
        return Fail(EXIT_USAGE_OR_IO);
    }

    // Decodes into `sink`; false (with the reason in `lines`) when no stream came out.
    bool Translate(host::StreamSink& sink) {
        NoRowsGate gate(sink, result.messages);
        host::Translate(*plugin, *reader, c.options.chunk, gate, result, c.limits, c.stream_memory);
        job.out_of_memory = RanOutOfMemory(result);
        int status;
        std::string problem = TranslateProblem(c, in, *plugin, result, status);
        if (problem.empty())
            return true;
        lines.push_back(problem);
        return Fail(status);
    }

    // From here on a worker that dies was writing OUT, not decoding.
    void SayWriting() {
        if (c.task && !said_writing)
            c.task->Writing(out_path);
        said_writing = true;
    }

    bool PutInPlace() {
        SayWriting();
        auto in_tool = [](void* task, int staging, int into, uint64_t size) {
            return static_cast<TaskContext*>(task)->WriteInPlace(staging, into, size);
        };
        return out.Commit(c.task ? +in_tool : nullptr, c.task) || WriteFailed();
    }

    // A stream whose reader closed early ends the tool as it ends a filter
    // (this worker first: the parent then ends quietly too).
    bool WriteFailed() {
        if (out.errno_value() == EPIPE && out.is_stream())
            EndBySigpipe();
        // The output's text names OUT, and nothing else can hold a control
        // character: all of it is shown as a name.
        lines.push_back(ShownName(in) + ": " + ShownName(out.error()));
        return Fail(StatusOfErrno(out.errno_value()));
    }

    bool BadStream() {
        lines.push_back(ShownName(in) + ": " + error);
        return Fail(EXIT_DECODE_FAILED);
    }

    // OUT is in place: nothing after this turns the conversion into a
    // failure; a note that cannot be had for lack of memory is dropped.
    Job Converted() {
        const bool missing = have_layout && layout.missing_rows > 0;
        job.outcome = missing || host::EndsEarly(result.messages) ? Outcome::Incomplete : Outcome::Converted;
        job.status = EXIT_OK;
        try {
            if (missing && format != OutputFormat::Raw)
                lines.push_back(ShownName(in) + ": the stream ends early; " + std::to_string(layout.missing_rows) +
                                " of " + std::to_string(layout.height) +
                                " rows are missing (written as transparent black)");
            c.report.Report(in, result.messages, lines);
        } catch (const std::bad_alloc&) {
        }
        return job;
    }

    const Context& c;
    const FileInput& file;
    const std::string& in;
    const std::string& out_path;
    const OutputFormat format;
    Job job;
    std::vector<std::string> lines;
    host::TranslateResult result;
    Input input_file;
    std::unique_ptr<host::InputReader> reader;
    OutputFile out;
    const host::Plugin* plugin = nullptr;
    StreamLayout layout;
    bool have_layout = false;
    bool said_writing = false;
    std::string error;
};

} // namespace

Job ConvertOne(const Context& c, const FileInput& file, const std::string& out_path, OutputFormat format) {
    return Conversion(c, file, out_path, format).Run();
}

} // namespace tool
