// The baseline for the speed comparisons: one GTK window with one WebKitWebView, nothing else. It loads
// the page it is given, and answers a custom scheme ("bench") at once with the reply a bridge call gets
// (status, headers and body), so that a page's fetch() round trip on it is the least that any native
// bridge over a URL scheme can cost. A second scheme ("benchread") first reads what any such bridge must
// read of the request before it can answer (the method, the address, every header and the body), then
// gives the same reply: the difference between the two is WebKit's own cost of handing a request over.
//
//   bare_webview --url URL [--proxy URI] [--cert PEM --trust-host HOST...] [--width W --height H]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Options {
  std::string url;
  std::string proxy;
  std::string cert;
  std::vector<std::string> trusted_hosts;
  int width = 1024;
  int height = 720;
};

void answer_bench(WebKitURISchemeRequest* request, gpointer) {
  static const char body[] = "null";
  GInputStream* stream = g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof body - 1);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "Shell-Response", "ok");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Shell-Response");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Reads the request as a bridge has to, and keeps nothing of it (the sink only keeps the reads from being
// left out).
void answer_bench_read(WebKitURISchemeRequest* request, gpointer) {
  static volatile std::size_t sink;
  std::size_t seen = 0;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  seen += std::strlen(method ? method : "") + std::strlen(uri ? uri : "");
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) seen += std::strlen(name) + std::strlen(value);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char chunk[16384];
    gssize n;
    while ((n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr)) > 0) seen += n;
    g_object_unref(body);
  }
  sink = seen;
  answer_bench(request, nullptr);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    auto arg = [&](const char* name) { return std::strcmp(argv[i], name) == 0 && i + 1 < argc; };
    if (arg("--url"))
      o.url = argv[++i];
    else if (arg("--proxy"))
      o.proxy = argv[++i];
    else if (arg("--cert"))
      o.cert = argv[++i];
    else if (arg("--trust-host"))
      o.trusted_hosts.emplace_back(argv[++i]);
    else if (arg("--width"))
      o.width = std::atoi(argv[++i]);
    else if (arg("--height"))
      o.height = std::atoi(argv[++i]);
    else
      return false;
  }
  return !o.url.empty();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: bare_webview --url URL [--proxy URI] [--cert PEM --trust-host HOST...]\n");
    return 2;
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::pair<const char*, WebKitURISchemeRequestCallback> schemes[] = {{"bench", answer_bench},
                                                                            {"benchread", answer_bench_read}};
  for (const auto& [scheme, answer] : schemes) {
    webkit_web_context_register_uri_scheme(context, scheme, answer, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  if (!o.proxy.empty()) {
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(o.proxy.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
  }
  if (!o.cert.empty()) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(o.cert.c_str(), &error);
    if (!cert) {
      std::fprintf(stderr, "bare_webview: %s\n", error->message);
      return 2;
    }
    for (const auto& host : o.trusted_hosts)
      webkit_web_context_allow_tls_certificate_for_host(context, cert, host.c_str());
    g_object_unref(cert);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare webview");
  gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), o.url.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
