// One fuzz target per program: QV_FUZZ_TARGET defines the function the fuzzing engine calls
// with each input. The targets check that hostile bytes cannot crash, hang or corrupt memory
// (the sanitizers of the fuzz tree catch the last); what a reader answers is checked by the
// unit tests of its folder.
#ifndef QV_FUZZ_FUZZTARGET_H
#define QV_FUZZ_FUZZTARGET_H

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#define QV_FUZZ_TARGET extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)

namespace fuzz {

// Once per process: sends the log nowhere (a refused input logs why, and at fuzzing speed
// the lines would cost more than the reads) and registers the record classes a decode
// makes, as the daemons do at their start.
void setUp();

// A directory of this process's own (in /dev/shm when there is one, else /tmp), made at the
// first call and removed with what it holds when the process exits.
const std::string& scratchDir();

// Writes bytes to path, replacing what it held; ends the program when it cannot (the input
// would then test nothing).
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace fuzz

#endif
