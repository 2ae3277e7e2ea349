#pragma once

// Where the program keeps its own data files ("sps.bin", "devices.bin").

#include <QString>

namespace PathHelpers {

// "<data folder>/<fileName>". The machine-wide data folder is chosen at the first call (after the
// application's names are set, since they are part of it), created when missing, and kept for the
// rest of the run.
QString dataFilePath(const QString &fileName);

} // namespace PathHelpers
