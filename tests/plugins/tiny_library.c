/* A library that no test program links and nothing else loads: the OS layer's
   library test loads it, calls its one function and frees it, and then expects
   the loader to have unmapped it. */
int yulm_tiny_answer(void) { return 42; }
