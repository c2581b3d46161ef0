/*
 * Turns the command line into an Options value, runs the one command it names and returns the
 * process's exit status. Control goes from Run, which maps exceptions to statuses, through
 * RunToEnd, which flushes the output, to RunParsed, which does the work. RunParsed puts the
 * defaults into Options first, since CommandLine binds its options to those fields and the parse
 * overwrites just the ones given. Byte sizes are kept as text during the parse and turned into
 * numbers before a command is called. Help and completion are answered from the same CommandLine
 * definition.
 */
#include "host/tool/tool.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "host/process/signals.h"
#include "host/process/status.h"
#include "host/text/names.h"
#include "host/tool/commands.h"
#include "host/tool/options.h"
#include "host/tool/report.h"

#ifndef CORVINEL_VERSION
#define CORVINEL_VERSION "unknown"
#endif

namespace tool {

namespace {

// A byte count as given on the command line: digits, then an optional K, M,
// G or T (powers of 1024; "KiB" and "kB" too). False when it is not one.
bool ParseBytes(const std::string& text, uint64_t& bytes) {
    // Only leading digits count as the number and the rest must be a known unit, so "1.5G" fails
    // (its unit would be ".5g"), and so does "-1", which has no leading digit.
    size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    // Nineteen digits at most: the largest such number, 9999999999999999999, is still below 2^64,
    // so std::stoull below cannot throw out_of_range.
    if (end == 0 || end > 19)
        return false;
    uint64_t value = std::stoull(text.substr(0, end));
    const std::string unit = Lower(text.substr(end));
    int shift = 0;
    if (unit.empty() || unit == "b")
        shift = 0;
    else if (unit == "k" || unit == "kb" || unit == "kib")
        shift = 10;
    else if (unit == "m" || unit == "mb" || unit == "mib")
        shift = 20;
    else if (unit == "g" || unit == "gb" || unit == "gib")
        shift = 30;
    else if (unit == "t" || unit == "tb" || unit == "tib")
        shift = 40;
    else
        return false;
    // Refuses a product that would not fit in 64 bits. With T the shift is 40 and UINT64_MAX >> 40
    // is 16777215, so 16777215T passes and 16777216T does not. `bytes` is left untouched on every
    // failure.
    if (shift && value > (UINT64_MAX >> shift))
        return false;
    bytes = value << shift;
    return true;
}

// The limits for untrusted files, shared by convert and identify.
struct LimitTexts {
    // Kept as typed, because the suffixes are read by ParseBytes after the parse. Empty means that
    // the default stays.
    std::string max_memory, max_input;
};

// A size as the byte limits take it: in the largest of G, M and K that
// divides it, else in bytes.
std::string SizeText(uint64_t bytes) {
    // Ordered from largest to smallest, because the first unit that divides the size wins: 2^30
    // gives "1G", while 1536 * 2^20 is no multiple of 2^30 and gives "1536M".
    static const struct {
        unsigned shift;
        char suffix;
    } units[] = {{30, 'G'}, {20, 'M'}, {10, 'K'}};
    for (const auto& unit : units)
        if (bytes && bytes % (uint64_t(1) << unit.shift) == 0)
            return std::to_string(bytes >> unit.shift) + unit.suffix;
    // Zero comes here too: it is divisible by every unit, so the loop's `bytes &&` test keeps it
    // from being shown as "0G".
    return std::to_string(bytes);
}

// The pixel limit and the timeout go straight into `o`, while the two byte limits go into `texts`
// and take effect only once ApplyLimits has run. Both `o` and `texts` are bound by reference and
// must outlive the parse.
void AddLimits(CLI::App* command, Options& o, LimitTexts& texts) {
    // The help shifts the default right by 20, which would silently round down a value that is no
    // multiple of 2^20.
    static_assert(kDefaultMaxPixels % (uint64_t(1) << 20) == 0, "the help says the default in whole Mpix");
    command
        ->add_option("--max-pixels", o.max_pixels,
                     "refuse an image that declares more pixels (default " + std::to_string(kDefaultMaxPixels) +
                         ", " + std::to_string(kDefaultMaxPixels >> 20) +
                         " Mpix, or $CORVINEL_MAX_PIXELS; 0: no limit but the format's own)")
        ->type_name("N");
    command->add_option("--max-memory", texts.max_memory,
                        "most memory one conversion may use (K, M, G suffixes; default " +
                            SizeText(kDefaultMaxMemory) + "; 0: no limit)")
        ->type_name("BYTES");
    command->add_option("--max-input", texts.max_input,
                        "refuse a larger input file; a pipe or device stops there (default " +
                            SizeText(kDefaultMaxInput) + "; 0: no limit)")
        ->type_name("BYTES");
    command->add_option("--timeout", o.timeout, "end a decode that takes longer (default: none)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 1e9));
}

// Applies the byte limits' texts; false with the message said.
bool ApplyLimits(Options& o, const LimitTexts& texts, Reporter& report) {
    // Each row refers to the text and to the Options field it sets, so ParseBytes writes its
    // result directly into `o`.
    const struct {
        const char* name;
        const std::string& text;
        uint64_t& value;
    } limits[] = {{"--max-memory", texts.max_memory, o.max_memory}, {"--max-input", texts.max_input, o.max_input}};
    for (const auto& limit : limits) {
        // An empty text leaves the default that RunParsed stored. "0" is a valid size and does
        // replace it.
        if (!limit.text.empty() && !ParseBytes(limit.text, limit.value)) {
            report.Say(std::string(limit.name) + ": not a size: " + limit.text + " (digits, then K, M or G)");
            return false;
        }
    }
    return true;
}

// $CORVINEL_MAX_PIXELS, else the default; false with the message said.
bool DefaultMaxPixels(uint64_t& pixels, Reporter& report) {
    pixels = kDefaultMaxPixels;
    const char* text = std::getenv("CORVINEL_MAX_PIXELS");
    // A variable that is set but empty counts as unset.
    if (!text || !*text)
        return true;
    uint64_t value = 0;
    // ParseBytes brings the checks for length and overflow, but would also accept a unit. The
    // second test limits the variable to plain digits, so "64M" is refused here although it is a
    // valid byte size.
    if (!ParseBytes(text, value) || std::string(text).find_first_not_of("0123456789") != std::string::npos) {
        report.Say(std::string("CORVINEL_MAX_PIXELS: not a number of pixels: ") + text);
        return false;
    }
    pixels = value;
    return true;
}

const char kFooter[] =
    "Exit status: 0 success; 1 a decode failed, no plug-in recognised a file, or memory ran out;\n"
    "2 a usage or I/O error. Plug-in diagnostics appear on stderr prefixed with their input's\n"
    "name; the tool's own messages begin with \"corvinel-translate:\".";

// The command line: the tool's options and one subcommand per command, each
// writing into `o`.
struct CommandLine {
    // The constructor hands CLI11 references to fields of `o` and of this object, so `o` must
    // outlive it and the object must stay where it was built. The command pointers below belong to
    // `app`.
    explicit CommandLine(Options& o);
    CLI::App app;
    CLI::App* convert = nullptr;
    CLI::App* identify = nullptr;
    CLI::App* bench = nullptr;
    CLI::App* list = nullptr;
    CLI::App* help = nullptr;
    CLI::App* complete = nullptr; // hidden: the words the bash completion offers
    std::string help_topic, complete_topic;
    LimitTexts limits;
};

void AddTranslatorOptions(CLI::App* command, Options& o) {
    command->add_option("--translator", o.translator, "use this plug-in (any letter case); skip identification")
        ->type_name("NAME");
    // Zero is refused, so a chunk given here holds at least one byte, and its size fits in 32
    // bits.
    command->add_option("--chunk", o.chunk, "feed the plug-in N bytes per AddData call")
        ->type_name("N")
        ->check(CLI::Range(uint64_t(1), uint64_t(UINT32_MAX)));
}

void AddConvertOptions(CLI::App* convert, Options& o, LimitTexts& limits) {
    // States that every input is kept, in place of the TakeLast policy the command inherits from
    // the app.
    convert->add_option("files", o.files, "input files; - reads standard input")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("IN");
    // Kept in a variable so that --out-dir can exclude it: giving both is already a parse error,
    // and Convert can tell a batch by a non-empty out_dir alone.
    CLI::Option* output =
        convert->add_option("-o,--output", o.output, "output file; its extension (.png, .pam, .ppm, .pnm, .raw) chooses "
                                                     "the format; - writes standard output")
            ->type_name("OUT");
    convert->add_option("--out-dir", o.out_dir, "write DIR/NAME.EXT for every input (a batch)")
        ->type_name("DIR")
        ->excludes(output);
    convert->add_option("--to", o.to, "output format: png, pam, ppm or pnm (both for opaque pictures only; pnm is the "
                                      "smallest of PBM, PGM and PPM) or raw (default png; with -o when OUT is - or "
                                      "has another extension)")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"png", "pam", "ppm", "pnm", "raw"}, CLI::ignore_case));
    // Zero cannot be given, because the conversion reads a max_size of 0 as no scaling.
    convert->add_option("--max-size", o.max_size, "scale down (never up) to fit N x N, keeping the aspect ratio "
                                                  "(png, pam, ppm and pnm output)")
        ->type_name("N")
        ->check(CLI::Range(1u, uint32_t(INT32_MAX)));
    // Zero cannot be given, because Convert reads it as "use the CPUs". The number is an upper
    // bound: -j 8 with three inputs runs three at a time.
    convert->add_option("-j,--jobs", o.jobs, "parallel conversions in a batch (default: the CPUs this process may use)")
        ->type_name("N")
        ->check(CLI::Range(1u, kMaxJobs));
    convert->add_flag("-n,--no-clobber", o.no_clobber, "keep an existing OUT (counted as skipped)");
    convert->add_flag("--in-place", o.in_place,
                      "rewrite an existing OUT in place, keeping the file itself, for a client that reads it back "
                      "through a descriptor it holds (a thumbnailer's %o); needs -o OUT");
    convert->add_flag("-r,--recursive", o.recursive,
                      "walk the folders among the inputs; their images go to the same paths under DIR, other "
                      "files are skipped");
    convert->add_flag("-q,--quiet", o.quiet, "print nothing on success (no progress, summary or notes)");
    AddTranslatorOptions(convert, o);
    AddLimits(convert, o, limits);
}

CommandLine::CommandLine(Options& o)
    : app("Decodes images through the translator plug-ins and writes them as PNG, PAM, PPM or the raw bitmap "
          "stream.",
          kName) {
    app.set_version_flag("--version", std::string(kName) + " " + CORVINEL_VERSION);
    app.footer(kFooter);
    // Zero commands pass the parse so that RunParsed can answer with the list of commands. The
    // maximum of one makes the second word of "help convert" an argument of help and not a second
    // command.
    app.require_subcommand(0, 1);
    // A repeated option takes its last value, as in most tools.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--plugins", o.plugins,
                   "load the plug-ins from DIR (default: $CORVINEL_TRANSLATORS, else the translators beside the tool)")
        ->type_name("DIR");

    // A subcommand copies the option defaults when it is created, so the TakeLast policy has to be
    // set before this point to reach the commands' options as well.
    convert = app.add_subcommand("convert", "decode IN to OUT, or a batch of inputs into DIR");
    AddConvertOptions(convert, o, limits);

    identify = app.add_subcommand("identify", "name each file's format, MIME type, size and outcome");
    identify->add_option("files", o.files, "files to identify")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("FILE");
    identify->add_flag("--json", o.json,
                       "one JSON object per file and line: file, outcome, translator, mime, width, height, rows, "
                       "messages");
    // Shares `limits` with convert. The two cannot clash, since one run parses at most one
    // command.
    AddLimits(identify, o, limits);

    bench = app.add_subcommand("bench", "time creating, feeding, decoding and draining a translator");
    bench->add_option("files", o.files, "the file to decode")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("FILE");
    bench->add_option("--runs", o.runs, "timed runs (default " + std::to_string(kDefaultRuns) + ")")
        ->type_name("N")
        ->check(CLI::Range(1u, 100000u));
    AddTranslatorOptions(bench, o);

    list = app.add_subcommand("list", "the plug-ins found, with their translator info");

    help = app.add_subcommand("help", "the same text as --help, or COMMAND --help");
    help->add_option("command", help_topic, "the command to describe")->type_name("COMMAND");
    // The tool's own options (--plugins) may follow any command.
    // `__complete [COMMAND]` lists the words the bash completion offers, from
    // this very definition, so that the completion never falls behind it.
    // An empty group hides it from --help.
    complete = app.add_subcommand("__complete", "the words the bash completion offers")->group("");
    complete->add_option("command", complete_topic)->type_name("COMMAND");
    // With fallthrough, an option the command does not know is offered to the app, as in "list
    // --plugins DIR".
    for (CLI::App* command : {convert, identify, bench, list, help, complete})
        command->fallthrough();
}

// The commands --help shows, in the order they were defined.
std::vector<const CLI::App*> VisibleCommands(const CommandLine& line) {
    // Given a filter, get_subcommands goes through all defined commands; without one, as in Parse,
    // it returns those found on the command line. The empty group marks the hidden command.
    return line.app.get_subcommands([](const CLI::App* command) { return !command->get_group().empty(); });
}

// "convert, identify, ...".
std::string CommandNames(const CommandLine& line) {
    std::string names;
    for (const CLI::App* command : VisibleCommands(line))
        names += (names.empty() ? "" : ", ") + command->get_name();
    return names;
}

// Parses the arguments; false (with `status`) when that already answered:
// --help, --version, or a usage error said.
bool Parse(CommandLine& line, int argc, char** argv, Reporter& report, int& status) {
    try {
        // CLI11 reports --help and --version by exceptions that also derive from ParseError, so
        // their handlers must stand before the general one, or both would end as usage errors.
        line.app.parse(argc, argv);
        return true;
    } catch (const CLI::CallForHelp&) {
        // App::help passes on to the command that was parsed, so "convert --help" prints convert's
        // text.
        std::fputs(line.app.help().c_str(), report.out);
        status = EXIT_OK;
    } catch (const CLI::CallForVersion& e) {
        std::fprintf(report.out, "%s\n", e.what());
        status = EXIT_OK;
    } catch (const CLI::ParseError& e) {
        // What the parser could not place. If no command was recognised and the first leftover is
        // no option, as in "convrt a.png", it is taken for a misspelt command and the choices are
        // listed. Otherwise CLI11's own message is shown.
        std::vector<std::string> extra = line.app.remaining();
        if (line.app.get_subcommands().empty() && !extra.empty() && extra[0].compare(0, 1, "-") != 0)
            report.Say("unknown command: " + ShownName(extra[0]) + " (choose from " + CommandNames(line) + ")");
        else
            report.Say(std::string(e.what()) + " (see --help)");
        status = EXIT_USAGE_OR_IO;
    }
    return false;
}

// help [COMMAND]: the same text as --help or COMMAND --help.
int Help(CommandLine& line, Reporter& report) {
    CLI::App* topic = &line.app;
    if (!line.help_topic.empty()) {
        try {
            // Throws OptionNotFound for an unknown name, which the handler below turns into a
            // usage error.
            topic = line.app.get_subcommand(line.help_topic);
        } catch (const CLI::OptionNotFound&) {
            report.Say("unknown command: " + ShownName(line.help_topic) + " (choose from " + CommandNames(line) +
                       ")");
            return EXIT_USAGE_OR_IO;
        }
    }
    const std::string name = topic == &line.app ? std::string(kName) : std::string(kName) + " " + topic->get_name();
    // Calls the formatter directly, because app.help() would pass on to the parsed command, which
    // is help itself, and describe that instead of `topic`.
    std::fputs(line.app.get_formatter()->make_help(topic, name, CLI::AppFormatMode::Normal).c_str(), report.out);
    return EXIT_OK;
}

// __complete [COMMAND], for the bash completion: one word per line. Without
// COMMAND, the commands and the tool's own options; with it, COMMAND's
// options and the tool's. An option that takes a value is followed by its
// value's type name (DIR, OUT, FORMAT, N, ...) and, when the value is one of
// a set, by the set's members, separated by spaces.
int Complete(const CommandLine& line, Reporter& report) {
    std::vector<const CLI::App*> scopes = {&line.app};
    if (line.complete_topic.empty()) {
        for (const CLI::App* command : VisibleCommands(line))
            std::fprintf(report.out, "%s\n", command->get_name().c_str());
    } else {
        const std::vector<const CLI::App*> commands = VisibleCommands(line);
        auto topic = std::find_if(commands.begin(), commands.end(),
                                  [&](const CLI::App* command) { return command->get_name() == line.complete_topic; });
        // Prints nothing for an unknown or hidden command; only the status tells.
        if (topic == commands.end())
            return EXIT_USAGE_OR_IO;
        // The command goes before the app, so its options are listed first and its entry wins
        // where both have the same name.
        scopes.insert(scopes.begin(), *topic);
    }
    // Names already printed. The commands inherit the app's help flag, so --help turns up in both
    // scopes but is listed once.
    std::set<std::string> said;
    for (const CLI::App* scope : scopes) {
        for (const CLI::Option* option : scope->get_options([](const CLI::Option* o) { return o->nonpositional(); })) {
            std::string value;
            // A flag takes no value and prints its name alone.
            if (option->get_items_expected_max() > 0) {
                // "FORMAT:{png,pam}" names the type, then the validators' descriptions.
                const std::string type = option->get_type_name();
                value = " " + type.substr(0, type.find(':'));
                const size_t open = type.find(":{"), close = type.find('}', open);
                if (open != std::string::npos && close != std::string::npos) {
                    // For "FORMAT:{png,pam}", `open` is 6 and `close` is 15, so the 7 characters
                    // from index 8 are taken, "png,pam", and the line ends in " FORMAT png pam".
                    std::string members = type.substr(open + 2, close - open - 2);
                    std::replace(members.begin(), members.end(), ',', ' ');
                    value += " " + members;
                }
            }
            // Every spelling gets its own line with the same value: "-o OUT", then "--output OUT".
            std::vector<std::string> names;
            for (const auto& name : option->get_snames())
                names.push_back("-" + name);
            for (const auto& name : option->get_lnames())
                names.push_back("--" + name);
            for (const auto& name : names)
                if (said.insert(name).second)
                    std::fprintf(report.out, "%s%s\n", name.c_str(), value.c_str());
        }
    }
    return EXIT_OK;
}

int RunParsed(int argc, char** argv, Reporter& report) {
    Options o;
    o.max_memory = kDefaultMaxMemory;
    o.max_input = kDefaultMaxInput;
    // Runs before the parse so that --max-pixels overrides the variable. A malformed variable
    // therefore ends the tool before any argument is looked at, --help included.
    if (!DefaultMaxPixels(o.max_pixels, report))
        return EXIT_USAGE_OR_IO;
    CommandLine line(o);
    int status = EXIT_OK;
    if (!Parse(line, argc, argv, report, status))
        return status;
    if (line.help->parsed())
        return Help(line, report);
    if (line.complete->parsed())
        return Complete(line, report);
    // Must come before the commands, which read the numbers and not the texts. Only convert and
    // identify can fill the texts; for bench and list the defaults stay.
    if (!ApplyLimits(o, line.limits, report))
        return EXIT_USAGE_OR_IO;
    if (line.convert->parsed())
        return Convert(o, report);
    if (line.identify->parsed())
        return Identify(o, report);
    if (line.bench->parsed())
        return Bench(o, report);
    if (line.list->parsed())
        return List(o, report);
    // Reached when the arguments held no command, at most the tool's own options.
    report.Say("no command given (choose from " + CommandNames(line) + "; see --help)");
    return EXIT_USAGE_OR_IO;
}

// The command's status; a reader of standard output that closed early ends
// the tool by SIGPIPE instead, once the command has cleaned up.
int RunToEnd(int argc, char** argv, Reporter& report) {
    const int status = RunParsed(argc, argv, report);
    // Cleared so that an EPIPE seen below comes from this flush and not from an earlier call.
    // Output may still sit in the buffer, so a closed reader can first show up here.
    errno = 0;
    if (std::fflush(report.out) != 0 && errno == EPIPE)
        report.reader_closed = true;
    if (report.reader_closed) {
        EndBySigpipe();
        // Used only if EndBySigpipe returns.
        return EXIT_USAGE_OR_IO;
    }
    return status;
}

} // namespace

int Run(int argc, char** argv, FILE* out, FILE* err) {
    // Built outside the try block so that the handlers can still report through it.
    Reporter report(out, err);
    try {
        return RunToEnd(argc, argv, report);
    } catch (const std::bad_alloc&) {
        // The stack is already unwound here, so what the command's objects held has been released
        // before the message is made.
        report.Say(kOutOfMemory);
        return EXIT_DECODE_FAILED;
    } catch (const std::system_error& e) {
        // Starting a std::thread fails with resource_unavailable_try_again when the system has no
        // room for another thread; that is reported like a lack of memory, with status 1. Other
        // system errors give 2.
        if (e.code() == std::errc::not_enough_memory || e.code() == std::errc::resource_unavailable_try_again) {
            report.Say(kOutOfMemory);
            return EXIT_DECODE_FAILED;
        }
        report.Say(e.what());
        return EXIT_USAGE_OR_IO;
    }
}

} // namespace tool
