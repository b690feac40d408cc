// qvsubmit -P: the job the interface built from the job command file, printed as a labelled
// tree of lines (one section per object) for checking what the parser made of the file. It
// reads the job and changes nothing.
//
// Thread safety: reads the job without locking; the caller owns the job (qvsubmit's main
// thread, after the submission).
#ifndef QV_COMMANDS_PARSEDJOBDUMP_H
#define QV_COMMANDS_PARSEDJOBDUMP_H

#include <ostream>

class Job;

void print_job(std::ostream& out, Job* job);

#endif
