/*
 * Saves the XML under a unique temporary name, runs the checker on it through a shell, and judges
 * by exit status.
 */
#include "tests/support/XmlLintCheck.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

bool XmlLintAccepts(const std::string& utf8Xml, std::string* diagnostics) {
    char path[] = "/tmp/qvx-xmllint-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    size_t written = 0;
    // write may take fewer bytes than asked, so each pass resumes after those stored.
    while (written < utf8Xml.size()) {
        const ssize_t n = write(fd, utf8Xml.data() + written, utf8Xml.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    close(fd);
    std::string output;
    // Stays -1 after an incomplete write or failed popen, so the result is false.
    int status = -1;
    if (written == utf8Xml.size()) {
        // popen captures only stdout, so error messages on stderr are merged in.
        const std::string command = std::string("xmllint --noout ") + path + " 2>&1";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[512];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
            status = pclose(pipe);
        }
    }
    unlink(path);
    if (diagnostics != nullptr) *diagnostics = output;
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
