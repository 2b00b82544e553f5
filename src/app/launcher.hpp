#pragma once

namespace orvanta::app {

// Process entry of both roles (launcher and generator child); returns the exit status.
int main(int argc, char** argv);

}  // namespace orvanta::app
