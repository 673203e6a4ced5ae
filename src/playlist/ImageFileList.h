#pragma once

#include <string>
#include <vector>

// The pictures of an image path, one file or every regular file under a
// folder, handed out in random order: each once before the path is listed
// again. Used by one thread.
class ImageFileList {
public:
    ImageFileList(std::string path, unsigned seed);

    // The next file that still exists; empty (with a warning) when the path
    // offers none.
    std::string Next();

private:
    void List();

    std::string path;
    unsigned seed;
    std::vector<std::string> names;  // still to be handed out in this pass
};
