/*
 * tls_module.cpp - a small shared module with thread-local storage, which the stall
 * scenarios load and unload in a loop: loading it takes the dynamic loader's locks and
 * gives every thread a new piece of thread-local storage.
 */
static thread_local int count_t;

extern "C" int vt_moduleCount(void)
{
    return ++count_t;
}
