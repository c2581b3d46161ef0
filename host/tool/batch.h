// A batch's inputs and outputs: folders walked with -r, the output names
// under --out-dir, the folder itself, and outputs that are inputs.
#pragma once

#include <string>
#include <vector>

#include "host/output/output_format.h"
#include "host/tool/conversion.h"
#include "host/tool/options.h"
#include "host/tool/report.h"

namespace tool {

// DIR/NAME.EXT for each input, NAME being its name (with the folders below a
// walked folder's parent) without its extension; inputs that would share
// one keep their whole name (a.bmp and a.tga become a.bmp.png and
// a.tga.png). Empty, with `problem` naming both inputs, when two would still
// write one file; when they are files from different folders, it says that
// converting the folders with -r keeps them apart.
std::vector<std::string> OutputNamesFor(const std::vector<FileInput>& inputs, const std::string& dir,
                                        OutputFormat format, std::string& problem);

// The inputs of a batch, folders walked with -r; false with the message said.
bool BatchInputs(const Options& o, Reporter& report, std::vector<FileInput>& inputs, int& status);

// Creates `dir` and the folders above it that are missing; false with errno.
bool MakeFolders(const std::string& dir);

// The batch's output folder, made when missing; false with the message said.
bool CheckOutDir(const Options& o, Reporter& report, int& status);

// An output that is one of the inputs itself (the same file, through any
// name): the usage error's text, else empty. Inputs not identified when
// planned are looked at here.
std::string OutputIsInput(const std::vector<FileInput>& inputs, const std::vector<std::string>& outputs);

} // namespace tool
