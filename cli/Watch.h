#pragma once
// --watch: folders kept in sight, each BMP file converted as it arrives whole.

#include "cli/Options.h"
#include "conversion/EncodeBmp.h"

namespace cli {

// Watches each folder PATH (and with -r its subfolders, those made or moved in later too) and
// converts every BMP file closed after writing or renamed into one, by the rules of a run: its
// target beside it or under -o, --skip-existing, --keep-date, -n, and the checks that keep two
// sources from one target and a JPEG file from a source. A file still open for writing is
// never read: its close brings it. Files already there when the watch starts are left as they
// are (a run converts them). Each file's failure goes to standard error and its --json line
// to standard output as it ends. SIGINT, SIGTERM and SIGHUP end the watch once the file in
// hand is done, with each folder's report and the summary. The exit status: 0 when every file
// converted or was skipped, 1 when any failed or a folder could not be watched.
int Watch(const Options& options, const conversion::EncodeOptions& encoding, unsigned threads);

}  // namespace cli
