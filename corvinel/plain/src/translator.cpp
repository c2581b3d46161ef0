/*
 * Supplies the image type string and empty default bodies for the framework's base classes.
 */
#include "os/translator.h"

namespace os {

const char* const TRANSLATOR_TYPE_IMAGE = "image/x-kovrin_trans";

Translator::Translator() {}
Translator::~Translator() {}
void Translator::DataAdded(const void*, uint32_t, bool) {}

TranslatorNode::TranslatorNode() {}
TranslatorNode::~TranslatorNode() {}

} // namespace os
