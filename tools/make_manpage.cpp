// Writes a program's manual page from what its --help prints, so that the
// page and the help never disagree.
// Usage: make_manpage OUTPUT NAME VERSION SUMMARY PROGRAM
//
// The help's "Usage:" line becomes the synopsis (the program's path there
// is replaced by NAME), the lines before the first heading the description,
// and each heading (a line of words ending in ':' at the left margin, such as
// "Options:" or "Exit status:") a section whose lines stay as they are.
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The text as roff shows it literally.
std::string Escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // A line that starts with a control character would be a request.
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out.insert(0, "\\&");
    return out;
}

bool IsHeading(const std::string& line)
{
    if (line.size() < 2 || line.back() != ':' || !std::isalpha(static_cast<unsigned char>(line[0])))
        return false;
    for (size_t i = 0; i + 1 < line.size(); ++i)
        if (!std::isalpha(static_cast<unsigned char>(line[i])) && line[i] != ' ')
            return false;
    return true;
}

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string ShellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s OUTPUT NAME VERSION SUMMARY PROGRAM\n", argv[0]);
        return 2;
    }
    const std::string output = argv[1], name = argv[2], version = argv[3], summary = argv[4],
                      program = argv[5];

    FILE* pipe = ::popen((ShellQuoted(program) + " --help").c_str(), "r");
    if (pipe == nullptr) {
        std::perror("make_manpage: popen");
        return 1;
    }
    std::string help;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        help.append(buffer, got);
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || help.empty()) {
        std::fprintf(stderr, "make_manpage: %s --help failed\n", program.c_str());
        return 1;
    }

    std::vector<std::string> lines;
    std::istringstream in(help);
    for (std::string line; std::getline(in, line);) {
        // The program as it was run stands for its name.
        for (size_t at; (at = line.find(program)) != std::string::npos;)
            line.replace(at, program.size(), name);
        lines.push_back(line);
    }

    std::ostringstream page;
    page << ".TH " << Upper(name) << " 1 \"\" \"" << Escape(name + " " + version)
         << "\" \"User Commands\"\n"
         << ".SH NAME\n" << Escape(name) << " \\- " << Escape(summary) << "\n";
    std::string synopsis;
    std::vector<std::string> description;
    size_t at = 0;
    for (; at < lines.size() && !IsHeading(lines[at]); ++at) {
        const std::string& line = lines[at];
        if (line.rfind("Usage:", 0) == 0)
            synopsis = line.substr(line.find_first_not_of(' ', 6));
        else if (!line.empty())
            description.push_back(line);
    }
    if (!synopsis.empty()) {
        const size_t space = synopsis.find(' ');
        page << ".SH SYNOPSIS\n.B " << Escape(synopsis.substr(0, space)) << "\n";
        if (space != std::string::npos)
            page << Escape(synopsis.substr(space + 1)) << "\n";
    }
    page << ".SH DESCRIPTION\n";
    for (const std::string& line : description)
        page << Escape(line) << "\n";
    bool open = false;
    for (; at < lines.size(); ++at) {
        const std::string& line = lines[at];
        if (IsHeading(line)) {
            if (open)
                page << ".fi\n";
            page << ".SH " << Escape(Upper(line.substr(0, line.size() - 1))) << "\n.nf\n";
            open = true;
        } else {
            page << Escape(line) << "\n";
        }
    }
    if (open)
        page << ".fi\n";

    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << page.str();
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_manpage: cannot write %s\n", output.c_str());
        return 1;
    }
    return 0;
}
