// The subject lists of local networks: what each router of a network
// exports and imports ("tlst"), the router's own configured subjects, and
// the importer election that decides which router brings a source's data
// onto a network.
#include "rman.h"
#include "router.h"
#include "router_interest.h"

namespace vexa::qvd {

void routerOnSubjectList(int32_t, vexaMsg) {}

void routerSendSubjectList(int32_t, uint32_t) {}

void routerRemoveLanRouterSubjects(RouterInterface*, LanRouter*, bool) {}

void routerDumpLanSubjects(RouterInterface*) {}

void routerAddLanExports(RouterInterface*) {}

vexaStatus routerConfigureSubject(const char*, const char*, SubjectDirection, bool, uint32_t, char*,
                                  uint32_t) {
  return VEXA_SUCCESS;
}

void routerGatherImports(const void*) {}

bool routerElectImporter(const void*, const InterestNode*, int32_t, int32_t) { return false; }

}  // namespace vexa::qvd
