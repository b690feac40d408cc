// Step identifiers arrive from the wire and become file names in the execute directory, so
// every order checks one before any path is built from it.
//
// Thread safety: reentrant.
#ifndef QV_STARTD_STEPIDCHECK_H
#define QV_STARTD_STEPIDCHECK_H

#include <string>

// True for "<host>.<job>.<step>": a host of letters, digits, '-' and '.' (not starting with
// '.' and holding no ".."), then decimal job and step numbers. Anything else (a "/", "..",
// an empty part, a sign or a blank) is false, and the order treats the step as unknown.
bool isValidStepId(const char* id);

// The host part of a valid step id ("node1.example.com" of "node1.example.com.12.0"); "" for
// an id that isValidStepId refuses.
std::string stepIdHost(const char* id);

#endif
