// The registration that stands in, in the static executable, for the RPC
// runtime's plug-ins the agent never uses (cmake/static.cmake). The runtime
// builds its configuration once, by calling one registration function per
// plug-in with its configuration builder; the link points each left-out
// plug-in's function here, so that the plug-in's objects are never taken
// from the archive. Registering nothing leaves the plug-in unknown by name,
// exactly as in a runtime built without it.
extern "C" void varnok_skip_registration(void* /*builder*/) {}
