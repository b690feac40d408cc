/*
 * Defines the shared settings, starting switched off with a half-life of one week, and builds
 * record keys.
 */
#include "qvapi/model/FairShare.h"

std::atomic<int> FairShare::isOn{0};
std::atomic<int> FairShare::fair_share_interval{168};
std::atomic<int> FairShare::fair_share_total_shares{0};
std::atomic<int> FairShare::fair_share_orders{0};

string FairShare::formKey(const string& name, int type) { return string(type == USER ? "USER_" : "GROUP_") + name; }
