// One file's conversion, step by step, from the input to OUT in place.
#pragma once

#include <sys/types.h>

#include <string>

#include "host/output/output_format.h"
#include "host/tool/context.h"

namespace tool {

// One input of a conversion: its path, and whether it was found in a folder
// walked with -r (then a file no plug-in recognises is skipped, not failed).
struct FileInput {
    std::string path;
    std::string name; // its name under --out-dir: the file name, or the path below the walked folder's parent
    bool walked = false;
    // The regular file `path` named when the batch was planned (its device
    // and inode, from the stat that planning made anyway), so that the check
    // of outputs against inputs need not stat it again.
    bool identified = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// Decodes one input and writes it to `out_path` as `format`.
Job ConvertOne(const Context& c, const FileInput& file, const std::string& out_path, OutputFormat format);

} // namespace tool
