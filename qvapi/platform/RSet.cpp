#include "qvapi/platform/RSet.h"

int QvRSet::freeRSet(const string& /*stepId*/) { return 0; }
int QvRSet::setupRSet(const string& /*stepId*/) { return 0; }
int QvRSet::attachRSet(const string& /*stepId*/) { return 0; }

bool qv_is_Norvo() { return false; }
int kvt_SetPag(long /*pag*/) { return 0; }
