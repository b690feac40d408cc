// ClusterFile: one file a multicluster job copies between clusters — the local name, the
// remote name as written and as resolved in the receiving cluster, and whether this schedd
// put it in place.
//
// Thread safety: needs external locking (the owning job's lock).
#ifndef QV_MODEL_CLUSTERFILE_H
#define QV_MODEL_CLUSTERFILE_H

#include "qvapi/model/ModelContext.h"

class ClusterFile : public ModelContext {
 public:
  int sub_type() const override { return QV_ClusterFile; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_CF_LOCAL, localFile);
    v.field(QV_SPEC_CF_UNRESOLVED, unresolvedRemote);
    v.field(QV_SPEC_CF_REMOTE, resolvedRemote);
    v.field(QV_SPEC_CF_PLACED, placed);
  }
  string localFile;
  string unresolvedRemote;
  string resolvedRemote;
  // 1 once the schedd holding the job has put the input file at its remote name (only in the
  // job-queue store: what a schedd wrote is its own to remove).
  int placed = 0;
};

#endif
