// errno texts.
//
// Thread safety: thread-safe.
#ifndef QV_BASE_ERRTEXT_H
#define QV_BASE_ERRTEXT_H

// Puts the text of err into buf (at most size-1 characters, always terminated) and returns
// buf. Unknown numbers give "Unknown error <n>".
char* qv_linux_strerror_r(int err, char* buf, int size);

#endif
