# Ruby's fcgi (its pure-Ruby implementation) behind the module, started by
# tests/e2e/native_peers.py:  ruby peer.rb HOST PORT
# It answers by the query string as every peer of that harness does (see its docstring); the
# library hands a request over only once its input stream has ended.
require "socket"
require "fcgi"

# A plain Socket: its accept gives the connection and the address, as the library expects.
server = Socket.new(:INET, :STREAM)
server.setsockopt(:SOCKET, :REUSEADDR, true)
server.bind(Addrinfo.tcp(ARGV[0], Integer(ARGV[1])))
server.listen(16)
def answer(request)
  env, out = request.env, request.out
  out.binmode
  case env["QUERY_STRING"].to_s
  when "raw"
    out.print "Content-type: application/octet-stream\r\n\r\n", request.in.read
  when "headers"
    out.print "Status: 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Native: ruby\r\n",
              "Content-type: text/plain\r\n\r\ncreated\n"
  when "location"
    out.print "Location: /elsewhere\r\n\r\n"
  when "stderr"
    request.err.print "peer error line one\npeer error "
    request.err.print "line two\n"
    out.print "Content-type: text/plain\r\n\r\nlogged\n"
  when "early"
    out.print "Status: 403 Forbidden\r\nContent-type: text/plain\r\n\r\nforbidden\n"
  else
    body = request.in.read
    out.print "Content-type: text/plain\r\n\r\n"
    env.keys.sort.each { |name| out.print "#{name}=#{env[name]}\n" }
    out.print "body-length=#{body.bytesize}\n"
  end
end

# The library ends the whole server when a connection closes before its request is complete (as
# the harness's probe of the port does): that ends only the connection here.
loop do
  FCGI::Server.new(server).each_request { |request| answer(request) }
rescue RuntimeError
end
