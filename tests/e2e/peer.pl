#!/usr/bin/perl
# Perl's FCGI behind the module, started by tests/e2e/native_peers.py:  peer.pl HOST:PORT
# It answers by the query string as every peer of that harness does (see its docstring); the
# body is read to the end of the input stream.
use strict;
use warnings;
use FCGI;
use IO::Handle;

my $socket = FCGI::OpenSocket($ARGV[0], 16) or exit 1;
my ($in, $out, $err) = (IO::Handle->new, IO::Handle->new, IO::Handle->new);
my %env;
my $request = FCGI::Request($in, $out, $err, \%env, $socket);

sub body_to_end {
  my ($body, $chunk) = ('', '');
  $body .= $chunk while read($in, $chunk, 65536);
  return $body;
}

while ($request->Accept() >= 0) {
  my $query = $env{QUERY_STRING} // '';
  binmode $out;
  if ($query eq 'raw') {
    my $body = body_to_end();
    print $out "Content-type: application/octet-stream\r\n\r\n", $body;
  } elsif ($query eq 'headers') {
    print $out "Status: 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Native: perl\r\n",
      "Content-type: text/plain\r\n\r\ncreated\n";
  } elsif ($query eq 'location') {
    print $out "Location: /elsewhere\r\n\r\n";
  } elsif ($query eq 'stderr') {
    print $err "peer error line one\npeer error ";
    print $err "line two\n";
    print $out "Content-type: text/plain\r\n\r\nlogged\n";
  } elsif ($query eq 'early') {
    print $out "Status: 403 Forbidden\r\nContent-type: text/plain\r\n\r\nforbidden\n";
  } else {
    my $body = body_to_end();
    print $out "Content-type: text/plain\r\n\r\n";
    print $out "$_=$env{$_}\n" for sort keys %env;
    print $out "body-length=", length($body), "\n";
  }
  $request->Finish();
}
