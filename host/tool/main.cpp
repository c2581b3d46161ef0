#include "host/tool/tool.h"

int main(int argc, char** argv) { return tool::Run(argc, argv, stdout, stderr); }
