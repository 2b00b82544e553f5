// The generator's development entry point: the launcher of a development run starts this
// executable (from the data root) instead of its own --run-generator role.
#include "generator/pipeline.hpp"

int main() { return orvanta::generator::commodity_dashboard_main(); }
