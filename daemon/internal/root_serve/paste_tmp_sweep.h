// The start-up sweep of the serving account's own upload tree.
#pragma once

namespace vormel::root_serve {

// Sweeps stale pastes, parts and staging folders of the upload tree of the
// account this process runs as (found from its home and effective uid).
// Once, before serving; problems are logged, never returned.
void SweepServiceUserPasteTmp();

}  // namespace vormel::root_serve
