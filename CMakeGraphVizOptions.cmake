# `cmake --graphviz=<file>.dot build` draws the libraries of the source folders, the Updater
# program, the tools and the system libraries each one links; tests, benchmarks and fuzz targets
# are left out, and one file is written rather than one per target.
set(GRAPHVIZ_GRAPH_NAME "Updater")
set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)
set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)
set(GRAPHVIZ_IGNORE_TARGETS
  ".*_test$" ".*_bench$" ".*_fuzz$" "^test_support$" "^flow_network$" "^display_driver$"
  "^usb_probe$" "^GTest::" "^benchmark::" "^Threads::Threads$" "^util$" "^dl$" "^pthread$")
