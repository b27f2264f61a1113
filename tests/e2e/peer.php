<?php
// The distribution's php-cgi behind the module: answers by the query string, as
// tests/e2e/native_peers.py expects.
//   raw        the request body, byte for byte, as application/octet-stream
//   headers    status 201, two cookies, a header of its own, text/plain
//   location   a Location header only
//   otherwise  the variables the test looks at, one per line, then "body-length=N"
$query = $_SERVER['QUERY_STRING'] ?? '';
$body = file_get_contents('php://input');
if ($query === 'raw') {
  header('Content-Type: application/octet-stream');
  echo $body;
} elseif ($query === 'headers') {
  http_response_code(201);
  setcookie('a', '1');
  setcookie('b', '2');
  header('X-Native: php');
  header('Content-Type: text/plain');
  echo "created\n";
} elseif ($query === 'location') {
  header('Location: /elsewhere');
} else {
  header('Content-Type: text/plain');
  foreach ($_SERVER as $name => $value) {
    if (is_string($value) && strtoupper($name) === $name) echo "$name=$value\n";
  }
  echo 'body-length=' . strlen($body) . "\n";
}
