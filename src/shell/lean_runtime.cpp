#include "shell/lean_runtime.hpp"

#include <glib.h>

#include <cstring>

namespace brenzo::shell {

void apply_lean_environment() {
  // The window never draws with OpenGL, yet GDK probes GLX when it opens the display, which
  // loads the Mesa driver and with it LLVM into this process. Costs GtkGLArea, unused here.
  g_setenv("GDK_GL", "disable", FALSE);
  // Compositing is never used here, so the DMA-BUF renderer only costs memory; the view
  // draws through shared memory instead.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // Without the DMA-BUF renderer no GPU buffer is ever allocated, but WebKit still brings up
  // EGL in this process to find the render node it hands to the web process. Naming the node
  // skips that lookup; the web process opens it only for GPU buffers. Left alone when the
  // DMA-BUF renderer is on (the user asked for it), where the real node is needed.
  const char* dmabuf = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  if (dmabuf && std::strcmp(dmabuf, "0") != 0) g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", FALSE);
  // The page is a small interface that wakes once a second: the interpreter serves it, and
  // the JIT's code and profiling memory would only add weight to the web process.
  g_setenv("JSC_useJIT", "false", FALSE);
}

}  // namespace brenzo::shell
