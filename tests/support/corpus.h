// The shared corpus of real PDFs (VK_CORPUS_DIR, empty when the build has none) as its
// MANIFEST.tsv lists it: one row per file, the tab-separated columns of the manifest.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vktest {

struct CorpusRow {
    std::string line;                 // the manifest line as written
    std::vector<std::string> columns; // columns[0] is the file name relative to the corpus
};

inline std::string corpusDir() {
    return VK_CORPUS_DIR;
}

// The manifest's rows after its header; none when there is no corpus.
inline std::vector<CorpusRow> corpusRows() {
    std::vector<CorpusRow> rows;
    if (corpusDir().empty())
        return rows;
    std::ifstream manifest(corpusDir() + "/MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line); // header
    while (std::getline(manifest, line)) {
        CorpusRow row{line, {}};
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t'))
            row.columns.push_back(field);
        if (!row.columns.empty() && !row.columns[0].empty())
            rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace vktest
