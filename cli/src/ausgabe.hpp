#pragma once
// Placeholder until the output context lands.
