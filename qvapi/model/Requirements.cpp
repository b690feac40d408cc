/*
 * Routes the fields of two requirement records through a visitor, checks an adapter request's
 * protocol and level once it is decoded, and renders or matches them by name.
 */
#include "qvapi/model/Requirements.h"

void AdapterReq::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_AR_PROTOCOL, protocol);
  v.field(QV_SPEC_AR_NETWORK, network);
  v.field(QV_SPEC_AR_USAGE, usage);
  v.field(QV_SPEC_AR_SHARING, sharing);
  v.field(QV_SPEC_AR_LEVEL, level);
  v.field(QV_SPEC_AR_INSTANCES, instances);
  v.field(QV_SPEC_AR_RCXT, rcxtBlocks);
}

bool AdapterReq::validProtocol(const string& p) { return p == "MPI" || p == "ZCOM" || p == "MPI_ZCOM" || p == "PVM"; }

// Both tests must hold; the other fields are not looked at here. The protocol match is
// case-sensitive, so "mpi" gives 0.
int AdapterReq::verify_content() { return validProtocol(protocol) && level >= 0 && level <= 2; }

// A usage other than US prints as "IP", and a sharing other than SHARED as "not_shared".
string AdapterReq::format() const {
  string s;
  s.sprintf("(%s,%s,%s,%s,%d,instances=%d,rcxtblocks=%d)", protocol.c_str(), network.c_str(), usage == US ? "US" : "IP",
            sharing == SHARED ? "shared" : "not_shared", level, instances, rcxtBlocks);
  return s;
}

void QvResourceReq::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_RR_NAME, name);
  v.field(QV_SPEC_RR_AMOUNT, amount);
  v.field(QV_SPEC_RR_STATES, mplStates);
}

bool QvResourceReq::isFloatingResource(const std::vector<string>& floating) const {
  for (const string& f : floating) {
    if (f == name) return true;
  }
  return false;
}
