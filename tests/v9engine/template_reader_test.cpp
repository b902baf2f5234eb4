// The template file reader: what each file content yields, or the message it stops with.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine_support.hpp"
#include "pktsynth/options.hpp"
#include "pktsynth/v9/template_reader.hpp"
#include "tallyx/test/net.hpp"

namespace tallyx::pktsynth {
namespace {

using test::kHelpDataTemplates;
using test::kHelpOptionTemplates;

// Writes each field as "type[length]", separated by commas; an empty list gives an empty string.
std::string fields(const std::vector<TemplateBase::TypeLength>& list) {
    std::string s;
    for (const TemplateBase::TypeLength& f : list) {
        if (!s.empty()) {
            s += ',';
        }
        s += std::to_string(f.type) + "[" + std::to_string(f.length) + "]";
    }
    return s;
}

// The lists in short: "T256:1[4],2[4]" per data template, "O512:2[2]/34[4]" per option template
// (scopes, then option fields), data templates first.
std::string describeLists(const TemplateSet& g) {
    // Data templates come first whatever the file order, so mixed files compare by kind and then
    // by file order within each kind.
    std::string s;
    for (const DataTemplate& t : g.dataTemplates) {
        s += (s.empty() ? "T" : " T") + std::to_string(t.templateId) + ":" + fields(t.dataFields);
    }
    for (const OptionTemplate& t : g.optionTemplates) {
        s += (s.empty() ? "O" : " O") + std::to_string(t.templateId) + ":" + fields(t.scopeFields) +
             "/" + fields(t.optionFields);
    }
    return s;
}

using TemplateReader = EngineTest;

TEST_F(TemplateReader, ReadsEachContentIntoTheListsOrStopsWithItsMessage) {
    // Expected: the lists in short, or "Error: " and the message for file /tmp/t.cfg.
    const std::string zeros(100000, '0');
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    // Some of the cases show rules of the reader. Ids take a base from their prefix (0x for
    // hexadecimal, a leading 0 for octal, so 0256 is 174). Items stay decimal. Types and lengths
    // keep only their low 16 bits before the range checks (65545 becomes 9). Line numbers count
    // blank lines. A CR passes after an id but stays on the last item.
    const Case cases[] = {
        // What reads
        {"help text data templates", kHelpDataTemplates,
         "T256:1[4],2[4],8[4],12[4] T257:1[4],2[4],5[1],7[2],8[4],10[2],11[2],12[4]"},
        {"help text option templates", kHelpOptionTemplates,
         "O512:2[2],3[4]/34[4],35[1] O513:1[0],2[2]/40[4],41[4],42[4]"},
        {"keywords in any case",
         "template 300\nDATA 1[4]\nOPTIONTEMPLATE 301\nScopes 1[1]\nData 2[2]",
         "T300:1[4] O301:1[1]/2[2]"},
        {"hexadecimal id", "Template 0x100\ndata 1[1]\nTemplate +0X1fF\ndata 1[1]",
         "T256:1[1] T511:1[1]"},
        {"octal id", "Template 0400\ndata 1[1]", "T256:1[1]"},
        {"items are decimal even with a leading zero", "Template 256\ndata 010[4]", "T256:10[4]"},
        {"spaces around items and inside brackets", "Template 256\ndata 1[4], 2[ 4 ] ,3[\t4\t]",
         "T256:1[4],2[4],3[4]"},
        {"a tab after the id is no extra data", "Template 256\t\ndata 1[4]", "T256:1[4]"},
        {"scope of length 0", "OptionTemplate 300\nscopes 1[0]\ndata 2[1]", "O300:1[0]/2[1]"},
        {"types and lengths reduced to 16 bits", "Template 256\ndata 65543[65540]", "T256:7[4]"},
        {"blank lines and trailing spaces between and after templates",
         "\n   \nTemplate 256   \ndata 1[4]   \n   \n\nTemplate 257\ndata 2[1]\n\n",
         "T256:1[4] T257:2[1]"},
        {"empty file", "", ""},
        {"only blank lines", "\n  \n\n", ""},
        {"both kinds in one file, ids not unique",
         "Template 256\ndata 1[1]\nOptionTemplate 256\nscopes 1[0]\ndata 2[2]\nTemplate 256\n"
         "data 3[3]",
         "T256:1[1] T256:3[3] O256:1[0]/2[2]"},
        {"very long digit strings", "Template 256\ndata " + zeros + "9[" + zeros + "4]",
         "T256:9[4]"},

        // Header lines
        {"unknown keyword", "Foo 256",
         "Error: expected Template or OptionTemplate keyword in template file, found 'Foo' on "
         "line 1 of /tmp/t.cfg"},
        {"keyword run into the id", "\n\nTemplate256",
         "Error: expected Template or OptionTemplate keyword in template file, found "
         "'Template256' on line 3 of /tmp/t.cfg"},
        {"no id", "Template",
         "Error: expected template id in template file on line 1 of /tmp/t.cfg"},
        {"id that is no number", "Template abc",
         "Error: expected template id in template file on line 1 of /tmp/t.cfg"},
        {"id 255", "Template 255",
         "Error: template id must be greater than 255, found on line 1 of /tmp/t.cfg"},
        {"leading zero makes 0256 octal 174", "Template 0256",
         "Error: template id must be greater than 255, found on line 1 of /tmp/t.cfg"},
        {"negative id", "OptionTemplate -300",
         "Error: template id must be greater than 255, found on line 1 of /tmp/t.cfg"},
        {"id 65536 would wrap to 0", "Template 65536",
         "Error: template id must be less than 65536, found on line 1 of /tmp/t.cfg"},
        {"hexadecimal id above 16 bits", "Template 0x10100",
         "Error: template id must be less than 65536, found on line 1 of /tmp/t.cfg"},
        {"id of many digits", "Template 99999999999999999999999999",
         "Error: template id must be less than 65536, found on line 1 of /tmp/t.cfg"},
        {"second id", "Template 256 257",
         "Error: unexpected additional data on line 1 of /tmp/t.cfg"},
        {"letters after the id", "Template 256x",
         "Error: unexpected additional data on line 1 of /tmp/t.cfg"},

        // Scopes lines
        {"blank line after an option template header", "OptionTemplate 300\n\nscopes 1[1]",
         "Error: expected scopes keyword in template file, found '' on line 2 of /tmp/t.cfg"},
        {"data line where the scopes belong", "OptionTemplate 300\ndata 1[4]",
         "Error: expected scopes keyword in template file, found 'data' on line 2 of /tmp/t.cfg"},
        {"file ends after an option template header", "OptionTemplate 300",
         "Error: expected scopes keyword in template file, found '' on line 2 of /tmp/t.cfg"},
        {"space between scope type and bracket", "OptionTemplate 300\nscopes 1 [4]",
         "Error: expected scope type[length] specifier, found '1 [4]' on line 2 of /tmp/t.cfg"},
        {"scope length 9", "OptionTemplate 300\nscopes 1[0],2[9]",
         "Error: scope length must be >= 0 and <= 8; found '9' on line 2 of /tmp/t.cfg"},
        {"scope length 65536 + 9", "OptionTemplate 300\nscopes 1[65545]",
         "Error: scope length must be >= 0 and <= 8; found '9' on line 2 of /tmp/t.cfg"},
        {"scopes keyword alone", "OptionTemplate 300\nscopes",
         "Error: at least one scope must be specified  on line 2 of /tmp/t.cfg"},

        // Data lines
        {"blank line after a template header", "Template 256\n\ndata 1[4]",
         "Error: expected data keyword in template file, found '' on line 2 of /tmp/t.cfg"},
        {"file ends after a template header with a line feed", "Template 256\n",
         "Error: expected data keyword in template file, found '' on line 2 of /tmp/t.cfg"},
        {"file ends after a template header without one", "Template 256",
         "Error: expected data keyword in template file, found '' on line 2 of /tmp/t.cfg"},
        {"file ends after a scopes line", "OptionTemplate 300\nscopes 1[1]\n",
         "Error: expected data keyword in template file, found '' on line 3 of /tmp/t.cfg"},
        {"scopes line for a data template", "Template 256\nscopes 1[4]",
         "Error: expected data keyword in template file, found 'scopes' on line 2 of /tmp/t.cfg"},
        {"comma run into the keyword", "Template 256\ndata,1[4]",
         "Error: expected data keyword in template file, found 'data,1[4]' on line 2 of "
         "/tmp/t.cfg"},
        {"space between type and bracket", "Template 256\ndata 1 [4]",
         "Error: expected data type[length] specifier, found '1 [4]' on line 2 of /tmp/t.cfg"},
        {"line ends with a comma", "Template 256\ndata 1[4],",
         "Error: expected data type[length] specifier, found '' on line 2 of /tmp/t.cfg"},
        {"empty item between commas", "Template 256\ndata 1[4],,2[4]",
         "Error: expected data type[length] specifier, found '' on line 2 of /tmp/t.cfg"},
        {"tab after the last item", "Template 256\ndata 1[4]\t",
         "Error: expected data type[length] specifier, found '1[4]\t' on line 2 of /tmp/t.cfg"},
        {"tab before the first item", "Template 256\ndata\t1[4]",
         "Error: expected data type[length] specifier, found '\t1[4]' on line 2 of /tmp/t.cfg"},
        {"no type", "Template 256\ndata [4]",
         "Error: expected data type[length] specifier, found '[4]' on line 2 of /tmp/t.cfg"},
        {"no length", "Template 256\ndata 1[ ]",
         "Error: expected data type[length] specifier, found '1[ ]' on line 2 of /tmp/t.cfg"},
        {"text after the bracket", "Template 256\ndata 1[4]x",
         "Error: expected data type[length] specifier, found '1[4]x' on line 2 of /tmp/t.cfg"},
        {"data length 0", "Template 256\ndata 1[0]",
         "Error: data length must be > 0 and <= 8; found '0' on line 2 of /tmp/t.cfg"},
        {"data length 65536 + 9, before the bad item after it", "Template 256\ndata 1[65545],x",
         "Error: data length must be > 0 and <= 8; found '9' on line 2 of /tmp/t.cfg"},
        {"option field length 0", "OptionTemplate 300\nscopes 1[0]\ndata 2[0]",
         "Error: data length must be > 0 and <= 8; found '0' on line 3 of /tmp/t.cfg"},
        {"data keyword alone", "Template 256\nDATA",
         "Error: at least one data item must be specified  on line 2 of /tmp/t.cfg"},
        {"blank line inside an option template", "OptionTemplate 300\nscopes 1[1]\n\ndata 1[1]",
         "Error: expected data keyword in template file, found '' on line 3 of /tmp/t.cfg"},
        {"every line counts, blank ones too", "\n\n\nTemplate 256\ndata 1[1]\n\nTemplate 255",
         "Error: template id must be greater than 255, found on line 7 of /tmp/t.cfg"},

        // Carriage returns at the line ends
        {"CR LF: the header passes, the first item keeps the CR", "Template 256\r\ndata 1[4]\r\n",
         "Error: expected data type[length] specifier, found '1[4]\r' on line 2 of /tmp/t.cfg"},
        {"CR LF: a blank line is a lone CR", "\r\nTemplate 256\r\n",
         "Error: expected Template or OptionTemplate keyword in template file, found '' on line "
         "1 of /tmp/t.cfg"},
        {"CR LF: an option template stops at its scopes", "OptionTemplate 300\r\nscopes 1[1]\r\n",
         "Error: expected scope type[length] specifier, found '1[1]\r' on line 2 of /tmp/t.cfg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is only used in messages; the content is read from the string.
        const TemplateRead read = readTemplateText(c.content, "/tmp/t.cfg");
        const Outcome& o = read.outcome;
        // The "Error: " prefix keeps a failure apart from an empty success, whose description is
        // "".
        EXPECT_EQ(o.done() ? describeLists(read.templates) : "Error: " + o.text(), c.expected);
        if (!o.done()) {
            // A stop here must be of kind error.
            EXPECT_EQ(o.kind(), Outcome::Kind::error);
        }
    }
}

// The pattern accepts digits, '[', optional spaces or tabs, digits, optional spaces or tabs, and
// ']'. It allows no sign and no surrounding whitespace, and regex_match needs the whole item to
// match.
TEST_F(TemplateReader, ItemTestAgreesWithTheItemPattern) {
    const std::regex pattern("^[0-9][0-9]*\\[[ \t]*[0-9][0-9]*[ \t]*\\]$");
    const char* const items[] = {
        "1[4]",  "12[8]", "0[0]",  "1[ \t 4 \t]", "1[\t4]", "1[4\t]", "",       "1",
        "[4]",   "1[]",   "1[ ]",  "1 [4]",       " 1[4]",  "1[4] ",  "1[4]\t", "\t1[4]",
        "1[4]]", "1[[4]", "1[4]x", "x1[4]",       "1[-4]",  "1[+4]",  "1[4 4]", "1[0x4]",
        "a[4]",  "1[4",   "14]",   "1[4]\r",      "1[４]",  "1[4]\n", "11[44]"};
    for (const char* item : items) {
        EXPECT_EQ(isTypeLengthItem(item), std::regex_match(item, pattern)) << "'" << item << "'";
    }
}

TEST_F(TemplateReader, ReadsTheNamedFileAndNamesItInItsMessages) {
    test::TempDir dir;
    const std::string path = dir.file("t.cfg");
    test::writeFile(path, "Template 256\ndata 1[4]\nTemplate 255\ndata 1[4]\n");
    // Messages name the file by the path given to the reader.
    const TemplateRead read = readTemplateDef(path.c_str());
    EXPECT_EQ(read.outcome.text(),
              "template id must be greater than 255, found on line 3 of " + path);
    EXPECT_EQ(read.templates.dataTemplates.size(), 1u);
}

TEST_F(TemplateReader, ReadsAFileThatCannotBeOpenedAsEmpty) {
    test::TempDir dir;
    // A missing file and a directory both count as files that cannot be opened.
    for (const std::string& path : {dir.file("missing.cfg"), dir.path()}) {  // a folder opens
        SCOPED_TRACE(path);
        const TemplateRead read = readTemplateDef(path.c_str());
        EXPECT_TRUE(read.outcome.done());
        EXPECT_TRUE(read.templates.dataTemplates.empty());
        EXPECT_TRUE(read.templates.optionTemplates.empty());
    }
}

TEST_F(TemplateReader, SeveralFilesOfTheCommandLineAddUpInItsOrder) {
    test::TempDir dir;
    test::writeFile(dir.file("a.cfg"), kHelpOptionTemplates);
    std::string many;
    // 2000 data templates, with ids 300 through 2299.
    for (int id = 300; id < 2300; ++id) {
        many += "Template " + std::to_string(id) + "\ndata 1[4]\n";
    }
    test::writeFile(dir.file("b.cfg"), many);
    std::vector<std::string> args = {"pktsynth",        "-O", dir.file("a.cfg"), "-t",
                                     dir.file("b.cfg"), "-O", dir.file("a.cfg")};
    std::vector<char*> argv;
    for (std::string& a : args) {
        // parseOptions takes char pointers, so they point into args, which must outlive argv.
        argv.push_back(a.data());
    }
    Settings s;
    // -O and -t each read a file and add its templates; -O a.cfg given twice adds its two option
    // templates twice.
    const Outcome o = parseOptions(static_cast<int>(argv.size()), argv.data(), s);
    ASSERT_TRUE(o.done()) << o.text();
    EXPECT_EQ(s.v9TemplateSpecified, 1);
    EXPECT_EQ(s.v9OptionTemplateSpecified, 1);
    ASSERT_EQ(s.templates.optionTemplates.size(), 4u);
    // Order follows the command line: 512, 513 from the first -O, then 512, 513 again.
    EXPECT_EQ(s.templates.optionTemplates[1].templateId, 513);
    EXPECT_EQ(s.templates.optionTemplates[2].templateId, 512);
    ASSERT_EQ(s.templates.dataTemplates.size(), 2000u);
    EXPECT_EQ(s.templates.dataTemplates.front().templateId, 300);
    EXPECT_EQ(s.templates.dataTemplates.back().templateId, 2299);
}

}  // namespace
}  // namespace tallyx::pktsynth
