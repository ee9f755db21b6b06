// lumora-tagwriter: writes the tags of the transaction log into the image files.
//   lumora-tagwriter <path of tx.log> <path of lumora.cfg>
#include <csignal>
#include <cstdio>

#include "tagwriter/apply.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lumora-tagwriter <path of tx.log> <path of lumora.cfg>\n");
        return lum::tagwriter::kUsage;
    }
    // A caller that stops reading the answers gets the exit status still.
    std::signal(SIGPIPE, SIG_IGN);
    return lum::tagwriter::ApplyTransactionLog(argv[1], argv[2]);
}
