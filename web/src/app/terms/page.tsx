// The terms of service.
export default function Page() {
  return <div className="p-6" data-page="terms" />;
}
