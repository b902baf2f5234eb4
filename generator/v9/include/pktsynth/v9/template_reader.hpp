// The template file reader: the templates of one file, or the message that names the line and the
// file of its first fault.
#pragma once

#include <string_view>

#include "pktsynth/outcome.hpp"
#include "pktsynth/v9/templates.hpp"

namespace tallyx::pktsynth {

// What reading one template file gave: its templates in file order, or the error of its first
// fault (the templates then hold what came before it).
struct TemplateRead {
    Outcome outcome;
    TemplateSet templates;
};

// Reads the named file; a file that cannot be opened reads as empty.
TemplateRead readTemplateDef(const char* fileName);
// The same for file content; fileName only goes into the messages.
TemplateRead readTemplateText(std::string_view content, std::string_view fileName);

// Whether an item of a scopes or data line has the form type[length]: the whole item matches
// ^[0-9][0-9]*\[[ \t]*[0-9][0-9]*[ \t]*\]$ (with real tab characters).
bool isTypeLengthItem(std::string_view item);

}  // namespace tallyx::pktsynth
