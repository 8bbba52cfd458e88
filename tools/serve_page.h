// The live view's page, embedded at build time from tools/serve_page/.
#pragma once

namespace zelcap {

extern const char kServePageHtml[];
extern const char kServePageCss[];
extern const char kServePageJs[];

} // namespace zelcap
