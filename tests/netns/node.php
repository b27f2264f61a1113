<?php
// One "machine"'s page behind php-fpm in tests/netns: logs the request's id as node_server.go
// does, works as asked (spin=N rounds of SHA-256, sleep=MS), and names its server.
file_put_contents(getenv('NODE_LOG'), "begin " . ($_GET['id'] ?? '') . "\n", FILE_APPEND);
$sum = getenv('NODE_NAME');
for ($i = 0; $i < intval($_GET['spin'] ?? 0); $i++) $sum = hash('sha256', $sum, true);
if (isset($_GET['sleep'])) usleep(intval($_GET['sleep']) * 1000);
header('Content-Type: text/plain');
echo "server=" . getenv('NODE_NAME') . "\n";
