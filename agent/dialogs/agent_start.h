// What the agent binds for its dialogs at start-up. Nothing here needs a display: the Qt application
// is made only when the first dialog opens.
#pragma once

#include <cstdint>

namespace nobrix {

// Binds the controls' caption revealer to the data-protection layer and keeps the home bank code.
// 0, or -1 when the home bank code did not load (the dialogs then know no home bank).
std::int32_t BindAgentDialogs();

}  // namespace nobrix
