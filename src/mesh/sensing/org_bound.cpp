#include "mesh/sensing/org_bound.h"

namespace zor::mesh::sensing {

bool org_snapshot_matches(const OrgProofSnapshot& s, const OrgStateNow* now) {
  if (!now || !s.membership || !s.audience_key) return false;
  if (now->membership != s.membership || now->audience_key != s.audience_key) return false;
  if (now->audience_key_closed) return false;
  if (now->audience_key_epoch != s.audience_key_epoch) return false;
  if (s.org_epoch == kUnknownOrgEpoch || now->org_epoch == kUnknownOrgEpoch || s.org_epoch != now->org_epoch) {
    return false;
  }
  return !s.flag && !now->flag;
}

}  // namespace zor::mesh::sensing
