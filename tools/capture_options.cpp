// zelcap capture's options: read, checked against each other, and the image
// files' formats settled.
#include "tools/commands.h"
#include "tools/image_file.h"
#include "tools/record_file.h"
#include "tools/zelcap.h"

#include "zel32.h"

#include <string>
#include <utility>
#include <vector>

namespace zelcap {

namespace {

// Parses an image output option's name; its format is settled once all
// options are read (see settleImageFile).
int parseImageFile(const char* option, const std::string& value, OutputFile* file)
{
    std::string error;
    // "-" goes through the pattern parser like any other name, so the pattern's text is set for
    // standard output too.
    if (!file->pattern.parse(value, &error)) return usageError(std::string(option) + ": " + error);
    file->wanted = true;
    file->toStandardOutput = value == "-";
    return 0;
}

// The format of an image output: from its extension, or --format for "-".
int settleImageFile(const char* option, const Options& o, OutputFile* file)
{
    // An output that was not asked for keeps its default format, so later code must look at
    // `wanted` before it trusts `format`.
    if (!file->wanted) return 0;
    const std::string& name = file->pattern.text();
    if (file->toStandardOutput) {
        // "-" has no extension to go by. Reading the format here, after all options are parsed,
        // lets --format stand before or after the output option.
        file->format = o.standardOutputFormat;
    } else if (!formatFromName(name, &file->format)) {
        return usageError(std::string(option) + ": \"" + name + "\" must end in .bmp, .png, .pgm, .jp2 or .fir");
    }
    // Every format but PNG is left to the common check; PNG is handled below so that its message
    // can name the formats to use instead, for files and for standard output.
    if (file->format != ImageFormat::Png) return checkOutputFormat(option, file->format);
    if (file->format == ImageFormat::Png && !pngSupported()) {
        say(std::string(option) + ": PNG output is not supported in this build; use a .bmp or .pgm file name" +
            (file->toStandardOutput ? " (--format bmp or pgm for standard output)" : ""));
        return kExitUnsupported;
    }
    return 0;
}

// The --config value: A,B,C.
bool parseConfig(const std::string& text, uint32_t config[3])
{
    const size_t c1 = text.find(',');
    // If there is no first comma, c2 becomes npos as well, and the search is not started from npos
    // + 1, which would wrap to 0.
    const size_t c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
    // Exactly two commas are required. For "10,20,4", c1 is 2 and c2 is 5, so the parts below are
    // "10", "20" and "4".
    if (c1 == std::string::npos || c2 == std::string::npos || text.find(',', c2 + 1) != std::string::npos) return false;
    // Parsing stops at the first bad part, so config may already be partly overwritten when this
    // answers false; the caller then ends with a usage error and leaves setConfig unset.
    return parseNumber(text.substr(0, c1).c_str(), 0, 100, &config[0]) &&
           parseNumber(text.substr(c1 + 1, c2 - c1 - 1).c_str(), 0, 100, &config[1]) &&
           parseNumber(text.substr(c2 + 1).c_str(), 1, 8, &config[2]);
}

// The handlers keep the pointer `o` and write through it when the options are parsed, so the
// Options object must outlive the returned table. A handler answers 0 when its value is accepted
// and an exit code otherwise.
std::vector<Option> captureOptions(Options* o)
{
    // `target` is captured by value: the reference to it would dangle once this helper returns,
    // while the bool it points to lives on in Options.
    auto flag = [](bool* target) { return [target](const std::string&) { *target = true; return 0; }; };
    return {
        {"-q", "--quiet", false, flag(&o->quiet)},
        {nullptr, "--no-blank-test", false, flag(&o->noBlankTest)},
        {nullptr, "--wait-stable", false, flag(&o->waitStable)},
        {nullptr, "--keep-going", false, flag(&o->keepGoing)},
        {"-o", "--output", true, [o](const std::string& v) { return parseImageFile("--output", v, &o->output); }},
        {nullptr, "--forensic", true,
         [o](const std::string& v) { return parseImageFile("--forensic", v, &o->forensic); }},
        {nullptr, "--raw", true, [o](const std::string& v) { return parseImageFile("--raw", v, &o->raw); }},
        {nullptr, "--dump", true,
         [o](const std::string& v) {
             std::string error;
             if (!o->dumpPattern.parse(v, &error)) return usageError("--dump: " + error);
             o->dump = true;
             o->dumpToStandardOutput = v == "-";
             return 0;
         }},
        {"-n", "--count", true,
         [o](const std::string& v) {
             if (!parseNumber(v.c_str(), 1, 1000000, &o->count)) {
                 return usageError("--count must be a number from 1 to 1000000");
             }
             return 0;
         }},
        {nullptr, "--mode", true,
         [o](const std::string& v) {
             if (!parseNumber(v.c_str(), 0, 1, &o->mode)) return usageError("--mode must be 0 or 1");
             // Since 0 is a valid mode, a separate flag records that the option was given; capture
             // calls ZelSetMode only then. Orientation and config work the same way.
             o->setMode = true;
             return 0;
         }},
        {nullptr, "--orientation", true,
         [o](const std::string& v) {
             if (!parseNumber(v.c_str(), 0, 3, &o->orientation)) return usageError("--orientation must be 0, 1, 2 or 3");
             o->setOrientation = true;
             return 0;
         }},
        {nullptr, "--config", true,
         [o](const std::string& v) {
             if (!parseConfig(v, o->config)) {
                 return usageError("--config must be A,B,C with A and B from 0 to 100 and C from 1 to 8");
             }
             o->setConfig = true;
             return 0;
         }},
        {nullptr, "--dump-image", true,
         [o](const std::string& v) {
             if (v == "raw") o->dumpImage = ZEL_DUMP_RAW;
             else if (v == "delivered") o->dumpImage = ZEL_DUMP_DELIVERED;
             else if (v == "forensic") o->dumpImage = ZEL_DUMP_FORENSIC;
             else return usageError("--dump-image must be raw, delivered or forensic");
             return 0;
         }},
        {nullptr, "--format", true,
         [o](const std::string& v) {
             if (!formatFromWord(v, &o->standardOutputFormat)) return usageError("--format must be png, bmp, pgm, jp2 or fir");
             // The format alone cannot show whether the user chose it, and parseCaptureOptions
             // needs to know that to refuse --format when no image goes to standard output.
             o->setStandardOutputFormat = true;
             return 0;
         }},
    };
}

} // namespace

// Checks that involve several options wait until all are parsed, so the order on the command line
// does not matter. Answers 0 or the exit code of the first problem found.
int parseCaptureOptions(const std::vector<std::string>& args, CommonOptions* common, Options* o)
{
    std::vector<Option> table = commonOptions(common);
    // The vector returned by the call lives until the loop ends, so its entries can be moved out
    // instead of copied.
    for (Option& option : captureOptions(o)) table.push_back(std::move(option));
    for (Option& option : recordOptions()) table.push_back(std::move(option));
    if (const int rc = parseOptions(args, 2, table)) return rc;

    if (!o->output.wanted && !o->forensic.wanted && !o->raw.wanted && !o->dump) {
        return usageError("nothing to write: give --output, --forensic, --raw or --dump");
    }
    // Adds up the four flags as numbers: "--output - --raw -" gives 2 and is refused below.
    const int toStandardOutput = static_cast<int>(o->output.toStandardOutput) + o->forensic.toStandardOutput +
                                 o->raw.toStandardOutput + o->dumpToStandardOutput;
    if (toStandardOutput > 1) return usageError("only one of the outputs can go to standard output (\"-\")");
    if (toStandardOutput == 1 && o->count > 1) {
        return usageError("standard output (\"-\") takes one frame; capture more into files named with a counter");
    }
    // At most one output uses "-" by now, so if that is the dump, no image goes to standard output
    // and --format would have no effect.
    if (o->setStandardOutputFormat && (toStandardOutput == 0 || o->dumpToStandardOutput)) {
        return usageError("--format is for an image written to standard output (\"-\"); "
                          "files take theirs from the extension");
    }
    // Two outputs under one name would leave only the later one.
    const std::pair<bool, const NamePattern*> names[] = {
        {o->output.wanted && !o->output.toStandardOutput, &o->output.pattern},
        {o->forensic.wanted && !o->forensic.toStandardOutput, &o->forensic.pattern},
        {o->raw.wanted && !o->raw.toStandardOutput, &o->raw.pattern},
        {o->dump && !o->dumpToStandardOutput, &o->dumpPattern},
    };
    // Starting j after i compares each pair once and no output with itself. The patterns are
    // compared as given, before a frame number is filled in.
    for (size_t i = 0; i < 4; ++i) {
        for (size_t j = i + 1; j < 4; ++j) {
            if (names[i].first && names[j].first && names[i].second->text() == names[j].second->text()) {
                return usageError("two outputs are named \"" + names[i].second->text() + "\"; give each its own file");
            }
        }
    }
    // The formats must be settled before isRecord is used below, because it reads them.
    if (const int rc = settleImageFile("--output", *o, &o->output)) return rc;
    if (const int rc = settleImageFile("--forensic", *o, &o->forensic)) return rc;
    if (const int rc = settleImageFile("--raw", *o, &o->raw)) return rc;
    const auto isRecord = [](const OutputFile& f) { return f.wanted && f.format == ImageFormat::Record; };
    // The record options are checked against whether any wanted output is a record, which is known
    // only now that extensions and --format have been applied.
    if (const int rc = checkRecordOptions(isRecord(o->output) || isRecord(o->forensic) || isRecord(o->raw))) return rc;
    // With more than one frame, "-" has already been refused, so each wanted output here is a
    // file. Without a counter every frame would get the same name and replace the one before.
    if (o->count > 1) {
        const OutputFile* files[] = {&o->output, &o->forensic, &o->raw};
        for (const OutputFile* f : files) {
            if (f->wanted && !f->pattern.hasCounter()) {
                return usageError("\"" + f->pattern.text() + "\" needs a counter such as %03d for " +
                                  std::to_string(o->count) + " frames");
            }
        }
        // The dump is not an OutputFile and has its own pattern, so it needs its own check.
        if (o->dump && !o->dumpPattern.hasCounter()) {
            return usageError("\"" + o->dumpPattern.text() + "\" needs a counter such as %03d for " +
                              std::to_string(o->count) + " frames");
        }
    }
    return 0;
}

} // namespace zelcap
